// The voice isolation effect fed non-finite, out-of-range and subnormal
// samples keeps removing noise (compared with the same run without the bad
// block), and a model failure is reset within the block, counted and
// reported in the dump; a reset that fails is retried until it works.
#include "audio/pipeline.hpp"
#include "audio/samples.hpp"
#include "audio/vi_effect.hpp"
#include "vi/runner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace velk::audio {
namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct BadKind {
  const char* name;
  std::function<void(Block&)> spoil;
  SampleCounts counts;
};

std::vector<BadKind> bad_kinds() {
  auto fill = [](float v) { return [v](Block& b) { std::fill(b.samples.begin(), b.samples.end(), v); }; };
  return {
      {"one NaN", [](Block& b) { b.samples[1] = kNan; }, {.nan = 1, .blocks = 1}},
      {"all NaN", fill(kNan), {.nan = kBlockSamples, .blocks = 1}},
      {"+inf", fill(kInf), {.infinite = kBlockSamples, .blocks = 1}},
      {"-inf", fill(-kInf), {.infinite = kBlockSamples, .blocks = 1}},
      {"+-1e30",
       [](Block& b) {
         for (std::size_t i = 0; i < kBlockSamples; ++i) b.samples[i] = (i / 2) % 2 ? -1e30f : 1e30f;
       },
       {.out_of_range = kBlockSamples, .blocks = 1}},
      {"subnormals", fill(1e-40f), {.subnormal = kBlockSamples}},
  };
}

// White noise only: what voice isolation should remove.
std::vector<Block> noise(std::size_t blocks) {
  std::mt19937 rng(11);
  std::normal_distribution<float> n(0.0f, 0.05f);
  std::vector<Block> out(blocks);
  for (auto& b : out)
    for (std::size_t i = 0; i < kBlockFrames; ++i) b.samples[2 * i] = b.samples[2 * i + 1] = n(rng);
  return out;
}

double rms(const std::vector<Block>& blocks, std::size_t from, std::size_t to) {
  double acc = 0;
  std::size_t n = 0;
  for (std::size_t b = from; b < to; ++b)
    for (float x : blocks[b].samples) acc += static_cast<double>(x) * x, ++n;
  return std::sqrt(acc / static_cast<double>(n));
}

// Level in dB, floored at -120 dB (the model may silence noise completely).
double db(double rms) { return 20.0 * std::log10(std::max(rms, 1e-6)); }

std::unique_ptr<VoiceIsolationProcessor> make_vi() {
  auto r = VoiceIsolationProcessor::create(true, 100.0f);
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

void run(VoiceIsolationProcessor& vi, std::vector<Block>& blocks, std::size_t from = 0) {
  for (std::size_t b = from; b < blocks.size(); ++b) {
    std::optional<Block> slot(std::move(blocks[b]));
    vi.process(slot);
    blocks[b] = std::move(*slot);
  }
}

constexpr std::size_t kBlocks = 200;
constexpr std::size_t kBadAt = 75;
constexpr std::size_t kFrom = kBadAt + 50;

TEST(ViBadSamples, NoiseStaysRemovedAfterEachKind) {
  auto reference = noise(kBlocks);
  const double input_rms = rms(reference, kFrom, kBlocks);
  auto ref_vi = make_vi();
  run(*ref_vi, reference);
  const double ref_rms = rms(reference, kFrom, kBlocks);
  ASSERT_LT(ref_rms, input_rms * 0.1);  // the model removes the noise at all
  for (bool through_pipeline : {false, true}) {
    for (const auto& kind : bad_kinds()) {
      SCOPED_TRACE(std::string(kind.name) + (through_pipeline ? ", in a pipeline" : ", direct"));
      auto blocks = noise(kBlocks);
      kind.spoil(blocks[kBadAt]);
      auto vi = make_vi();
      VoiceIsolationProcessor& effect = *vi;
      Pipeline p;
      ASSERT_TRUE(p.insert(0, std::move(vi)).ok());
      if (through_pipeline) {
        for (auto& b : blocks) {
          auto r = p.process(std::move(b));
          ASSERT_TRUE(r.ok() && r->has_value());
          b = std::move(**r);
        }
      } else {
        run(effect, blocks);
      }
      for (const auto& b : blocks)
        for (float x : b.samples) ASSERT_TRUE(std::isfinite(x));
      const auto d = p.dump()[0];
      EXPECT_EQ(d["cleaned_samples"], to_json(kind.counts));
      EXPECT_EQ(d["failed"], false);
      EXPECT_EQ(d["status"], "ok");
      EXPECT_EQ(d["failures"], 0);
      // Within 1 dB of the run without the bad block, from 1 s after it.
      EXPECT_NEAR(db(rms(blocks, kFrom, kBlocks)), db(ref_rms), 1.0);
    }
  }
}

TEST(ViBadSamples, AFailingModelIsResetWithinTheBlockAndCounted) {
  auto vi = make_vi();
  auto blocks = noise(100);
  run(*vi, blocks);  // warmed up
  auto more = noise(100);
  const auto input = more;
  vi->inject_failure("model exploded");
  run(*vi, more);
  auto d = vi->dump();
  EXPECT_EQ(d["failed"], false);
  EXPECT_EQ(d["status"], "ok");
  EXPECT_EQ(d["failures"], 1);
  EXPECT_EQ(d["resets"], 1);
  EXPECT_EQ(d["last_error"], "model exploded");
  // The failed hop passed unchanged; the second half of that block was
  // processed already by the reset model, and the noise is removed again.
  EXPECT_EQ(std::vector<float>(more[0].samples.begin(), more[0].samples.begin() + 960),
            std::vector<float>(input[0].samples.begin(), input[0].samples.begin() + 960));
  EXPECT_LT(rms(more, 50, 100), rms(input, 50, 100) * 0.1);
}

TEST(ViBadSamples, AFailedResetIsRetriedUntilTheModelRunsAgain) {
  auto vi = make_vi();
  vi->inject_failure("model exploded");
  vi->inject_reset_failure("no memory");
  auto blocks = noise(3 * VoiceIsolationProcessor::kRetryBlocks);
  const auto input = blocks;
  run(*vi, blocks, 0);
  // Passed through while failed: the first kRetryBlocks blocks are unchanged.
  for (std::size_t b = 0; b + 1 < VoiceIsolationProcessor::kRetryBlocks; ++b)
    ASSERT_EQ(blocks[b].samples, input[b].samples) << b;
  auto d = vi->dump();
  EXPECT_EQ(d["failed"], false);
  EXPECT_EQ(d["status"], "ok");
  EXPECT_EQ(d["failures"], 2);  // the model, then its first reset
  EXPECT_EQ(d["resets"], 1);    // the retry
  EXPECT_EQ(d["last_error"], "no memory");
  EXPECT_LT(rms(blocks, 2 * VoiceIsolationProcessor::kRetryBlocks, blocks.size()),
            rms(input, 2 * VoiceIsolationProcessor::kRetryBlocks, blocks.size()) * 0.1);
}

TEST(ViBadSamples, AModelFailingAgainSoonAfterAResetRestsAndSaysSo) {
  auto vi = make_vi();
  auto blocks = noise(2 * VoiceIsolationProcessor::kRetryBlocks);
  vi->inject_failure("model exploded");
  run(*vi, blocks, VoiceIsolationProcessor::kRetryBlocks * 2 - 10);
  EXPECT_EQ(vi->dump()["resets"], 1);
  vi->inject_failure("model exploded again");
  auto more = noise(3);
  run(*vi, more);
  auto d = vi->dump();
  EXPECT_EQ(d["status"], "failed");
  EXPECT_EQ(d["failed"], true);
  EXPECT_EQ(d["failures"], 2);
  EXPECT_EQ(d["resets"], 1);
}

TEST(ViBadSamples, TheRunnerRefusesBadInputWithItsStateUntouched) {
  auto loaded = vi::Runner::load(vi::embedded_model_archive(), vi::RunnerParams{});
  ASSERT_TRUE(loaded.ok());
  auto& runner = **loaded;
  auto fresh = runner.clone();
  std::vector<float> hop(480), out(480), expected(480);
  std::mt19937 rng(5);
  std::normal_distribution<float> n(0.0f, 0.05f);
  for (float bad : {kNan, kInf, -kInf, 1e30f}) {
    for (auto& x : hop) x = n(rng);
    ASSERT_TRUE(runner.process(hop, out).ok());
    ASSERT_TRUE(fresh->process(hop, expected).ok());
    auto spoiled = hop;
    spoiled[17] = bad;
    EXPECT_FALSE(runner.process(spoiled, out).ok());
    // The next hop comes out as from a runner that never saw the bad one.
    ASSERT_TRUE(runner.process(hop, out).ok());
    ASSERT_TRUE(fresh->process(hop, expected).ok());
    EXPECT_EQ(out, expected);
  }
}

}  // namespace
}  // namespace velk::audio
