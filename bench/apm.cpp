// Cost of the audio processing effect per 20 ms block against calling the
// library directly on the same frames (deinterleave, two 10 ms capture calls,
// interleave back), both with echo cancellation, high-pass filter and
// moderate noise suppression on. The two are run alternately several times;
// the best CPU time of each gives the ratio printed at the end (goal <= 1.05).
#include "audio/apm_effect.hpp"

#include <modules/audio_processing/include/audio_processing.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using velk::audio::Block;
using velk::audio::kBlockFrames;
using velk::audio::kBlockSamples;

// Both benchmarks step with b = (b + 1) % kBlocks, so after block 249 they start again at block 0
// of the same signal.
constexpr std::size_t kBlocks = 250;  // 5 s, cycled

// Voiced-like stereo capture signal with some noise.
const std::vector<Block>& capture_blocks() {
  // Built once, on the first call, and shared by both benchmarks. The fixed seed 1 makes the
  // effect and the library process identical frames.
  static const std::vector<Block> blocks = [] {
    std::vector<Block> out(kBlocks);
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.f, 0.005f);
    double phase = 0, y1 = 0, y2 = 0;
    // This is a two-pole resonator, y = x + a1·y1 + a2·y2, with pole radius 0.995 and pole angle
    // 2π·700/48000. Each input pulse rings out as a decaying tone near 700 Hz.
    const double r = 0.995, a1 = 2 * r * std::cos(2 * M_PI * 700 / 48000.0), a2 = -r * r;
    for (std::size_t b = 0; b < kBlocks; ++b) {
      for (std::size_t i = 0; i < kBlockFrames; ++i) {
        phase += 130 / 48000.0;
        // The phase grows by 130/48000 per frame and wraps at 1, which gives a 0.05 impulse about
        // 130 times a second, one every 369 or so frames.
        const double pulse = phase >= 1 ? (phase -= 1, 0.05) : 0.0;
        const double y = pulse + a1 * y1 + a2 * y2;
        y2 = y1;
        y1 = y;
        // The left sample goes at 2i and the right at 2i + 1 at 0.8 of the level; each gets its
        // own noise draw.
        out[b].samples[2 * i] = static_cast<float>(y) + noise(rng);
        out[b].samples[2 * i + 1] = static_cast<float>(0.8 * y) + noise(rng);
      }
    }
    return out;
  }();
  return blocks;
}

velk::audio::BasicConfig bench_config() {
  velk::audio::BasicConfig c;
  c.echo_canceller_enabled = true;
  c.high_pass_filter_enabled = true;
  c.noise_suppression_level = velk::audio::NoiseSuppressionLevel::Moderate;
  return c;
}

void effect_block(benchmark::State& state) {
  const auto& blocks = capture_blocks();
  std::string error;
  auto effect = velk::audio::ApmEffect::create(48000, true, bench_config(), error);
  std::optional<Block> slot = Block();
  std::size_t b = 0;
  for (auto _ : state) {
    // The slot is refilled every iteration because processing works on it in place. library_block
    // copies inside its loop the same way, so both sides pay for the copy.
    std::memcpy(slot->samples.data(), blocks[b].samples.data(), kBlockSamples * sizeof(float));
    effect->process(slot);
    benchmark::DoNotOptimize(slot->samples.data());
    b = (b + 1) % kBlocks;
  }
}

void library_block(benchmark::State& state) {
  const auto& blocks = capture_blocks();
  velk::audio::Apm holder(bench_config());  // the same library configuration
  webrtc::AudioProcessing& apm = holder.library();
  // This is 48 kHz stereo for both input and output. Each ProcessStream call takes one 10 ms chunk
  // of 480 frames per channel, so a block is handled as two halves of 960 interleaved floats.
  const webrtc::StreamConfig stream(48000, 2);
  Block work;
  std::array<float, 480> left{}, right{};
  float* channels[2] = {left.data(), right.data()};
  std::size_t b = 0;
  for (auto _ : state) {
    std::memcpy(work.samples.data(), blocks[b].samples.data(), kBlockSamples * sizeof(float));
    for (std::size_t half = 0; half < 2; ++half) {
      float* s = work.samples.data() + half * 960;
      for (std::size_t i = 0; i < 480; ++i) {
        left[i] = s[2 * i];
        right[i] = s[2 * i + 1];
      }
      // Input and output are the same channel arrays. The result is interleaved back only on a
      // zero return; otherwise that half keeps its input.
      if (apm.ProcessStream(channels, stream, stream, channels) == 0) {
        for (std::size_t i = 0; i < 480; ++i) {
          s[2 * i] = left[i];
          s[2 * i + 1] = right[i];
        }
      }
    }
    benchmark::DoNotOptimize(work.samples.data());
    b = (b + 1) % kBlocks;
  }
}

// Keeps the best per-iteration CPU time of each benchmark name.
class BestReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      std::string name = run.benchmark_name();
      name = name.substr(0, name.find('/'));  // without "/min_time:..."
      auto it = best.find(name);
      const double t = run.GetAdjustedCPUTime();
      // Trimming the name merges the five registrations into one entry. That entry keeps the
      // lowest CPU time per iteration, in microseconds as set by Unit.
      if (it == best.end() || t < it->second) best[name] = t;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> best;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Registering the pair five times makes the runner alternate between effect and library. A slow
  // spell on the machine then hits both sides, and best-of-5 leaves it out.
  for (int round = 0; round < 5; ++round) {
    benchmark::RegisterBenchmark("apm_effect_block", effect_block)->Unit(benchmark::kMicrosecond)->MinTime(0.3);
    benchmark::RegisterBenchmark("apm_library_block", library_block)->Unit(benchmark::kMicrosecond)->MinTime(0.3);
  }
  BestReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto effect = reporter.best.find("apm_effect_block");
  const auto library = reporter.best.find("apm_library_block");
  // A benchmark filter can leave one name unmeasured, and then no ratio is printed.
  if (effect != reporter.best.end() && library != reporter.best.end()) {
    std::printf("apm effect:  %8.2f us per 20 ms block (best of 5)\n", effect->second);
    std::printf("apm library: %8.2f us per 20 ms block (best of 5)\n", library->second);
    std::printf("ratio effect/library: %.3f (goal <= 1.05)\n", effect->second / library->second);
  }
  benchmark::Shutdown();
  return 0;
}
