// Audio datagram reading and writing: nanoseconds per datagram, and heap allocations per read
// (expected 0). The baseline copies the same bytes with memcpy, so the ratio shows the cost of
// the format over moving the bytes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "protocol/datagram.hpp"

namespace {
// Counts every call of the replaced global operator new below, from any thread. Relaxed order
// suffices because only the total is read.
std::atomic<std::size_t> g_allocations{0};
}  // namespace

// A zero-byte request asks malloc for 1 byte, so a null result always means failure. That failure
// is reported as std::bad_alloc.
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both delete forms release with std::free to match the malloc in operator new.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace velk::protocol;

namespace {

// An encoder-sized datagram: two positions, a 120-byte Opus payload.
struct Sample {
  Bytes payload = Bytes(120, 0x5A);
  Datagram datagram;
  Bytes bytes;

  Sample() {
    MediaHeader h;
    h.peer_id = 4711;
    h.positions.push_back(Position{{160}, {-32}, {8}, Channel::unchecked(0)});
    h.positions.push_back(Position{{1600}, {0}, {0}, Channel::unchecked(3)});
    datagram = Datagram::audio_datagram(h, AudioContent{payload, 12345, 1800 * 12345u, 0, false});
    ByteWriter w(bytes);
    (void)datagram.serialize(w);
  }
};

// Built once, on the first call. Each benchmark calls this before it takes its allocation
// snapshot, so building the sample is not counted as part of any read or write.
const Sample& sample() {
  static const Sample s;
  return s;
}

void BM_Baseline_Memcpy(benchmark::State& state) {
  const Sample& s = sample();
  std::uint8_t out[512];
  for (auto _ : state) {
    std::memcpy(out, s.bytes.data(), s.bytes.size());
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
}

void BM_ReadAudioDatagram(benchmark::State& state) {
  const Sample& s = sample();
  // Allocations during the loop are divided by the iteration count. For example, 0 allocations
  // over 10 million reads gives 0, and one per read gives 1.
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    auto d = Datagram::read(s.bytes);
    benchmark::DoNotOptimize(d);
  }
  state.counters["allocs_per_read"] =
      benchmark::Counter(static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
}

void BM_WriteAudioDatagramToSlice(benchmark::State& state) {
  const Sample& s = sample();
  std::uint8_t out[512];
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    // Writing into a fixed 512-byte stack buffer keeps vector growth out of the figure, so
    // allocs_per_write counts only the serializer's own allocations.
    ByteWriter w{std::span<std::uint8_t>(out)};
    auto r = s.datagram.serialize(w);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  state.counters["allocs_per_write"] =
      benchmark::Counter(static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
}

void BM_WriteAudioDatagramToVector(benchmark::State& state) {
  const Sample& s = sample();
  Bytes out;
  // clear keeps the reserved capacity, so each iteration reuses the same storage instead of
  // reallocating.
  out.reserve(512);
  for (auto _ : state) {
    out.clear();
    ByteWriter w(out);
    auto r = s.datagram.serialize(w);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
}

}  // namespace

BENCHMARK(BM_Baseline_Memcpy);
BENCHMARK(BM_ReadAudioDatagram);
BENCHMARK(BM_WriteAudioDatagramToSlice);
BENCHMARK(BM_WriteAudioDatagramToVector);

BENCHMARK_MAIN();
