# velk_voice: build, test and demo. Every target does the set-up it needs.
SHELL := /bin/bash
PYTHON = $(shell scripts/python-path 2>/dev/null || command -v python3)
BUILD ?= build/dev
JOBS ?= $(shell nproc)
CMAKE ?= cmake
CTEST ?= ctest
CONFIGURE = $(CMAKE) -S . -G Ninja -DPython_EXECUTABLE=$(PYTHON) -Dpybind11_DIR=$$($(PYTHON) -m pybind11 --cmakedir)
export PYTHONPATH := $(CURDIR)/$(BUILD)/python:$(CURDIR)

.PHONY: setup setup-tools configure module build test test-cpp test-python demo docs bench reliability sanitize sanitize-python tsan fuzz clean

setup:
	@scripts/install-deps

# clang/LLVM, Google Benchmark and sox as well (fuzzing, benchmarks, model tools).
setup-tools:
	@scripts/install-deps --tools

configure: setup
	@$(CONFIGURE) -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELK_TESTS=ON >/dev/null

# The Python module alone (what the demo and the Python suite need).
module: configure
	@$(CMAKE) --build $(BUILD) -j $(JOBS) --target velk_voice

# Everything: the module, the C++ tests and the fuzz corpus replays.
build: configure
	@$(CMAKE) --build $(BUILD) -j $(JOBS)

# The Python suite needs only the module, and spends much of its time waiting on
# real-time calls: the C++ tests are compiled meanwhile at the lowest priority
# (in a process group of their own; output in $(BUILD)/build-tests.log). Once the
# suite is done, that build is stopped (ninja stops its compilers and records
# only finished steps) and what is left goes on at normal priority; then the C++
# tests run.
test: module
	@setsid nice -n 19 $(CMAKE) --build $(BUILD) -j $(JOBS) >$(BUILD)/build-tests.log 2>&1 & bg=$$!; \
	  $(MAKE) --no-print-directory test-python; py=$$?; \
	  kill -TERM -- -$$bg 2>/dev/null; wait $$bg 2>/dev/null; while kill -0 -- -$$bg 2>/dev/null; do sleep 0.2; done; \
	  $(CMAKE) --build $(BUILD) -j $(JOBS) >>$(BUILD)/build-tests.log 2>&1 \
	    || { cat $(BUILD)/build-tests.log; echo "building the C++ tests failed"; exit 1; }; \
	  $(MAKE) --no-print-directory test-cpp && exit $$py

test-cpp:
	@$(CTEST) --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-python:
	@$(PYTHON) -m pytest -q -p no:cacheprovider

demo: module
	@$(PYTHON) examples/voice_call.py

# The HTML API reference in build/docs (from the stubs and the module's docstrings).
docs: module
	@$(PYTHON) docs/gen_reference.py build/docs

bench: setup-tools
	@$(CONFIGURE) -B build/bench -DCMAKE_BUILD_TYPE=Release -DVELK_BENCH=ON >/dev/null
	@$(CMAKE) --build build/bench -j $(JOBS)
	@for b in build/bench/bench_*; do [ -x "$$b" ] && echo "== $$b" && "$$b"; done; true
	@PYTHONPATH=$(CURDIR)/build/bench/python:$(CURDIR) bash -c 'for b in bench/*.py; do [ -f "$$b" ] && echo "== $$b" && $(PYTHON) "$$b"; done; true'

# Calls over impaired paths (impairment relay, service restarts, hostile input), the full
# forms; their short forms run in `make test`. SOAK_MINUTES=30 adds the soak.
SOAK_MINUTES ?= 0
reliability: build
	@VELK_RELIABILITY=full VELK_SOAK_MINUTES=$(SOAK_MINUTES) $(PYTHON) -m pytest -q -s -p no:cacheprovider \
	  --timeout=0 tests/python/test_impairment_relay.py tests/python/test_reliability.py

# C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize: setup
	@$(CONFIGURE) -B build/asan -DCMAKE_BUILD_TYPE=Debug -DVELK_SANITIZE=ON -DVELK_PYTHON=OFF -DVELK_TESTS=ON >/dev/null
	@$(CMAKE) --build build/asan -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 $(CTEST) --test-dir build/asan --output-on-failure -j $(JOBS)

# The Python suite against a build of the module under AddressSanitizer and
# UndefinedBehaviorSanitizer. The runtime is preloaded into the interpreter, with
# libstdc++ (the interpreter does not link it, and the runtime's exception hooks
# need it present from the start); Python's own allocator is off so that its
# objects are checked too; reports go straight to stderr (--capture=sys), not
# into pytest's captured output. Leak checking stays off: the interpreter itself
# leaves memory behind at exit. espeak-ng (speech for the tests) hangs with the
# runtime preloaded, so it runs through a wrapper that leaves it out.
sanitize-python: setup
	@$(CONFIGURE) -B build/asan-python -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELK_SANITIZE=ON -DVELK_TESTS=ON >/dev/null
	@$(CMAKE) --build build/asan-python -j $(JOBS) --target velk_voice
	@mkdir -p build/asan-python/bin && printf '#!/bin/sh\nunset LD_PRELOAD\nexec %s "$$@"\n' "$$(command -v espeak-ng)" \
	  > build/asan-python/bin/espeak-ng && chmod +x build/asan-python/bin/espeak-ng
	@PATH=$(CURDIR)/build/asan-python/bin:$$PATH LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libstdc++.so)" PYTHONMALLOC=malloc \
	  PYTHONPATH=$(CURDIR)/build/asan-python/python:$(CURDIR) ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  $(PYTHON) -m pytest -q -p no:cacheprovider --capture=sys $(PYTEST_ARGS)

# C++ tests under ThreadSanitizer. tests/cpp/tsan.supp holds the suppressions,
# each with the reason it is benign.
tsan: setup
	@$(CONFIGURE) -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELK_TSAN=ON -DVELK_PYTHON=OFF -DVELK_TESTS=ON >/dev/null
	@$(CMAKE) --build build/tsan -j $(JOBS)
	@TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/cpp/tsan.supp" $(CTEST) --test-dir build/tsan --output-on-failure -j $(JOBS)

# libFuzzer targets (clang); FUZZ_SECONDS per target.
FUZZ_SECONDS ?= 60
fuzz: setup-tools
	@CC=clang CXX=clang++ $(CONFIGURE) -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELK_FUZZ=ON -DVELK_PYTHON=OFF >/dev/null
	@$(CMAKE) --build build/fuzz -j $(JOBS)
	@for f in build/fuzz/fuzz_*; do echo "== $$f"; mkdir -p build/fuzz/corpus/$$(basename $$f); \
	  "$$f" -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 build/fuzz/corpus/$$(basename $$f) \
	    $$(ls -d fuzz/corpus/$${f#build/fuzz/fuzz_} 2>/dev/null) 2>&1 | grep -E 'stat::number_of_executed_units|ERROR|SUMMARY' || exit 1; done

clean:
	rm -rf build

# ---- packaging (not part of make test) -----------------------------------------
# make wheels: one self-contained wheel per CPython (WHEEL_PYTHONS) in dist/,
# repaired by auditwheel; make sdist: the source distribution in dist/;
# make wheel-check: each wheel in a venv here, then in a fresh minimal chroot
# of the other Debian release (root).
WHEEL_PYTHONS ?= 3.11 3.12 3.13
.PHONY: wheels sdist wheel-check
wheels: setup
	@JOBS=$(JOBS) nice scripts/build-wheels $(WHEEL_PYTHONS)

sdist:
	@scripts/build-sdist

wheel-check:
	@scripts/wheel-check
