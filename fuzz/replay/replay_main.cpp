// Replays a fuzz target's saved inputs without libFuzzer: every regular file of
// each directory (or each file) named on the command line goes through
// LLVMFuzzerTestOneInput once, in name order, after the empty input. A fault that
// an input once found (an abort, a crash, a sanitizer report) fails the run again,
// and the input that caused it is named on stderr.
#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
// Present only in sanitizer builds.
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)(void));

namespace fs = std::filesystem;

namespace {

char current_input[4096] = "(empty input)";

void name_current_input() {
  constexpr char prefix[] = "fault while replaying ";
  (void)!write(2, prefix, sizeof prefix - 1);
  (void)!write(2, current_input, std::strlen(current_input));
  (void)!write(2, "\n", 1);
}

void on_fatal_signal(int sig) {
  name_current_input();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

bool run_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string name = path.string();
  std::snprintf(current_input, sizeof current_input, "%s", name.c_str());
  // A copy of exactly the input's size, so reads past its end are caught by the sanitizers.
  std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
  LLVMFuzzerTestOneInput(data.data(), data.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGABRT, on_fatal_signal);
  if (__sanitizer_set_death_callback) {
    __sanitizer_set_death_callback(name_current_input);
  } else {
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) std::signal(sig, on_fatal_signal);
  }
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  static const std::uint8_t none = 0;
  LLVMFuzzerTestOneInput(&none, 0);
  std::size_t replayed = 0;
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    const fs::path arg(argv[i]);
    std::error_code ec;
    if (fs::is_regular_file(arg, ec)) {
      ok = run_file(arg) && ok;
      ++replayed;
      continue;
    }
    if (!fs::is_directory(arg, ec)) {
      std::printf("%s: no saved inputs\n", argv[i]);
      continue;
    }
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(arg, ec))
      if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      ok = run_file(f) && ok;
      ++replayed;
    }
  }
  std::printf("%zu inputs replayed\n", replayed);
  return ok ? 0 : 1;
}
