// Non-finite, out-of-range and subnormal samples: what the cleaning replaces
// them with and counts, and that the effects fed such a block keep working
// (compared with the same run without it), whether the block reaches them
// through a pipeline or by direct use.
#include "audio/apm_effect.hpp"
#include "audio/encoder.hpp"
#include "audio/pipeline.hpp"
#include "audio/samples.hpp"
#include "audio/vad_effect.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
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
  SampleCounts counts;  // what cleaning the spoiled block finds
  float replaced_by;    // the value of sample 1 after cleaning without history
};

std::vector<BadKind> bad_kinds() {
  auto fill = [](float v) { return [v](Block& b) { std::fill(b.samples.begin(), b.samples.end(), v); }; };
  return {
      {"one NaN", [](Block& b) { b.samples[1] = kNan; }, {.nan = 1, .blocks = 1}, 0.0f},
      {"all NaN", fill(kNan), {.nan = kBlockSamples, .blocks = 1}, 0.0f},
      {"+inf", fill(kInf), {.infinite = kBlockSamples, .blocks = 1}, 0.0f},
      {"-inf", fill(-kInf), {.infinite = kBlockSamples, .blocks = 1}, 0.0f},
      {"+-1e30",
       [](Block& b) {
         for (std::size_t i = 0; i < kBlockSamples; ++i) b.samples[i] = i % 2 ? -1e30f : 1e30f;
       },
       {.out_of_range = kBlockSamples, .blocks = 1},
       0.0f},
      {"subnormals", fill(1e-40f), {.subnormal = kBlockSamples}, 0.0f},
  };
}

// Noise with a syllable-rate tone on top: something for noise suppression,
// gain control and a level gate to work on. Block i of the same seed is
// always the same.
std::vector<Block> signal(std::size_t blocks, unsigned seed = 3) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::vector<Block> out(blocks);
  for (std::size_t b = 0; b < blocks; ++b) {
    for (std::size_t i = 0; i < kBlockFrames; ++i) {
      const double t = static_cast<double>(b * kBlockFrames + i) / kSampleRate;
      const bool voiced = std::sin(2 * M_PI * 2.0 * t) > 0;
      const float v = noise(rng) + (voiced ? 0.3f * static_cast<float>(std::sin(2 * M_PI * 220 * t)) : 0.0f);
      out[b].samples[2 * i] = v;
      out[b].samples[2 * i + 1] = v;
    }
  }
  return out;
}

double rms_db(const std::vector<Block>& blocks, std::size_t from) {
  double acc = 0;
  std::size_t n = 0;
  for (std::size_t b = from; b < blocks.size(); ++b)
    for (float x : blocks[b].samples) acc += static_cast<double>(x) * x, ++n;
  return 10.0 * std::log10(acc / static_cast<double>(n) + 1e-20);
}

bool all_finite(const std::vector<Block>& blocks) {
  for (const auto& b : blocks)
    for (float x : b.samples)
      if (!std::isfinite(x)) return false;
  return true;
}

constexpr std::size_t kBlocks = 200;  // 4 s
constexpr std::size_t kBadAt = 75;    // the bad block at 1.5 s
constexpr std::size_t kFrom = kBadAt + 50;  // compared from 1 s after it

// Runs `blocks` through the effect, directly or inside a pipeline of its own,
// keeping whatever comes out (absent blocks stay as they were).
void run(Effect& effect, std::vector<Block>& blocks) {
  for (auto& b : blocks) {
    std::optional<Block> slot(std::move(b));
    effect.process(slot);
    if (slot) b = std::move(*slot);
  }
}

void run(Pipeline& pipeline, std::vector<Block>& blocks) {
  for (auto& b : blocks) {
    auto r = pipeline.process(std::move(b));
    ASSERT_TRUE(r.ok());
    if (*r) b = std::move(**r);
  }
}

TEST(BadSamples, EachKindIsReplacedAndCounted) {
  for (const auto& kind : bad_kinds()) {
    SCOPED_TRACE(kind.name);
    Block b = signal(1)[0];
    kind.spoil(b);
    EXPECT_EQ(clean_samples(b.samples), kind.counts);
    EXPECT_TRUE(samples_clean(b.samples));
    EXPECT_EQ(b.samples[1], kind.replaced_by);
    // A clean block is left alone and counts nothing.
    Block clean = signal(1)[0];
    const std::vector<float> before = clean.samples;
    EXPECT_EQ(clean_samples(clean.samples), SampleCounts{});
    EXPECT_EQ(clean.samples, before);
  }
  // The limit itself and the smallest normal value are valid.
  std::vector<float> edge = {kSampleLimit, -kSampleLimit, std::numeric_limits<float>::min(), 0.0f, -0.0f};
  EXPECT_EQ(clean_samples(edge), SampleCounts{});
  std::vector<float> beyond = {std::nextafter(kSampleLimit, 3.0f), -3.0f};
  EXPECT_EQ(clean_samples(beyond), (SampleCounts{.out_of_range = 2, .blocks = 1}));
  EXPECT_EQ(beyond, (std::vector<float>{0.0f, 0.0f}));
}

TEST(BadSamples, CorruptSamplesAreConcealedFromOnePeriodEarlierAndFade) {
  SampleGuard guard("test", 4);
  std::vector<float> a = {0.1f, 0.2f, 0.3f, 0.4f};
  EXPECT_FALSE(guard.clean(std::span<float>(a)));
  // Across calls of any length: the history is the stream, not the call.
  std::vector<float> b = {kNan, 0.5f}, c = {kInf, -1e30f};
  EXPECT_TRUE(guard.clean(std::span<float>(b)));
  EXPECT_TRUE(guard.clean(std::span<float>(c)));
  EXPECT_EQ(b, (std::vector<float>{0.7f * 0.1f, 0.5f}));
  EXPECT_EQ(c, (std::vector<float>{0.7f * 0.3f, 0.7f * 0.4f}));
  // A lasting stream of corrupt samples fades to silence: -60 dB within 20 periods.
  float last = 0;
  for (int period = 0; period < 20; ++period) {
    std::vector<float> bad(4, kNan);
    guard.clean(std::span<float>(bad));
    last = bad[1];
    for (float x : bad) ASSERT_TRUE(std::isfinite(x));
  }
  EXPECT_LT(std::fabs(last), 0.5f * 1e-3f);
  EXPECT_EQ(guard.counts(), (SampleCounts{.nan = 81, .infinite = 1, .out_of_range = 1, .blocks = 22}));
  // Read-only input: a clean span is handed back as it is, a corrupt one as a cleaned copy.
  const std::vector<float> clean = {0.1f, 0.2f};
  std::vector<float> scratch;
  EXPECT_EQ(guard.clean(std::span<const float>(clean), scratch).data(), clean.data());
  const std::vector<float> corrupt = {0.1f, kNan};
  auto cleaned = guard.clean(std::span<const float>(corrupt), scratch);
  EXPECT_EQ(cleaned.data(), scratch.data());
  EXPECT_TRUE(samples_clean(cleaned));
}

BasicConfig apm_config() {
  BasicConfig c;
  c.echo_canceller_enabled = true;
  c.high_pass_filter_enabled = true;
  c.noise_suppression_level = NoiseSuppressionLevel::High;
  c.gain_controller_version = GainControllerVersion::V2;
  return c;
}

std::unique_ptr<ApmEffect> make_apm() {
  std::string error;
  auto e = ApmEffect::create(48000, true, apm_config(), error);
  EXPECT_TRUE(e) << error;
  return e;
}

TEST(BadSamples, AudioProcessingKeepsItsLevelAfterEachKind) {
  auto reference = signal(kBlocks);
  auto ref_apm = make_apm();
  run(*ref_apm, reference);
  const double ref_db = rms_db(reference, kFrom);
  for (bool through_pipeline : {false, true}) {
    for (const auto& kind : bad_kinds()) {
      SCOPED_TRACE(std::string(kind.name) + (through_pipeline ? ", in a pipeline" : ", direct"));
      auto blocks = signal(kBlocks);
      kind.spoil(blocks[kBadAt]);
      auto apm = make_apm();
      ApmEffect& effect = *apm;
      if (through_pipeline) {
        Pipeline p;
        ASSERT_TRUE(p.insert(0, std::move(apm)).ok());
        run(p, blocks);
        EXPECT_EQ(p.dump()[0]["cleaned_samples"], to_json(kind.counts));
      } else {
        run(effect, blocks);
        EXPECT_EQ(effect.dump()["cleaned_samples"], to_json(kind.counts));
        EXPECT_EQ(effect.cleaned_samples(), kind.counts);
        EXPECT_EQ(effect.dump()["status"], "ok");
        EXPECT_EQ(effect.dump()["errors"], 0);
        EXPECT_EQ(effect.dump()["resets"], 0);
      }
      EXPECT_TRUE(all_finite(blocks));
      EXPECT_NEAR(rms_db(blocks, kFrom), ref_db, 1.0);
    }
  }
}

TEST(BadSamples, AudioProcessingPlaybackIsCleanedBeforeTheEchoCanceller) {
  auto apm = make_apm();
  std::vector<float> playback(1920, 0.1f);
  playback[7] = kNan;
  playback[8] = kInf;
  playback[9] = 5.0f;
  apm->update_playback(playback, 20);
  EXPECT_EQ(apm->dump()["cleaned_playback_samples"],
            to_json(SampleCounts{.nan = 1, .infinite = 1, .out_of_range = 1, .blocks = 1}));
  auto blocks = signal(100);
  for (auto& b : blocks) {
    apm->update_playback(playback, 20);
    std::optional<Block> slot(std::move(b));
    apm->process(slot);
    b = std::move(*slot);
  }
  EXPECT_TRUE(all_finite(blocks));
  EXPECT_EQ(apm->dump()["cleaned_playback_samples"]["blocks"], 101);
  EXPECT_EQ(apm->dump()["errors"], 0);
}

TEST(BadSamples, VoiceActivityOpensAgainAfterEachKind) {
  VadProcessorConfig config = VadProcessorConfig::disabled();
  config.volume_gate = SensitivityRange{-30.0f, -40.0f};
  for (bool through_pipeline : {false, true}) {
    for (const auto& kind : bad_kinds()) {
      SCOPED_TRACE(std::string(kind.name) + (through_pipeline ? ", in a pipeline" : ", direct"));
      auto blocks = signal(kBlocks);
      kind.spoil(blocks[kBadAt]);
      auto vad = std::make_unique<VadProcessor>(config);
      VadProcessor& effect = *vad;
      std::vector<bool> active;
      Pipeline p;
      ASSERT_TRUE(p.insert(0, std::move(vad)).ok());
      for (auto& b : blocks) {
        if (through_pipeline) {
          ASSERT_TRUE(p.process(std::move(b)).ok());
        } else {
          std::optional<Block> slot(std::move(b));
          effect.process(slot);
        }
        active.push_back(effect.active());
      }
      EXPECT_EQ(effect.cleaned_samples(), kind.counts);
      EXPECT_EQ(p.dump()[0]["cleaned_samples"], to_json(kind.counts));
      // The tone comes every 0.5 s: the gate opens in each second after the bad block.
      for (std::size_t from = kBadAt + 1; from + 50 <= kBlocks; from += 50) {
        bool opened = false;
        for (std::size_t i = from; i < from + 50; ++i) opened |= active[i];
        EXPECT_TRUE(opened) << "from block " << from;
      }
    }
  }
}

TEST(BadSamples, EncoderPushCleansBeforeTheResampler) {
  EncoderConfig config;
  config.sample_rate = 44100;
  auto enc = Encoder::create(1, config);
  ASSERT_TRUE(enc.ok());
  // A custom effect sees every block the resampler makes: none may need cleaning.
  std::size_t blocks = 0;
  auto probe = std::make_unique<CustomEffect>([&](std::optional<Block>& b) { blocks += b.has_value(); },
                                              [] { return nlohmann::json::object(); });
  Effect& probe_ref = *probe;
  ASSERT_TRUE(enc->pipeline()->insert(0, std::move(probe)).ok());
  std::vector<float> input(4410, 0.1f);
  input[10] = kNan;
  input[11] = -kInf;
  input[12] = 1e30f;
  enc->push(input);
  EXPECT_EQ(enc->dump()["cleaned_samples"],
            to_json(SampleCounts{.nan = 1, .infinite = 1, .out_of_range = 1, .blocks = 1}));
  std::vector<float> clean(44100, 0.1f);
  enc->push(clean);
  // As many blocks as from the same input without the bad samples.
  auto reference = Encoder::create(1, config);
  ASSERT_TRUE(reference.ok());
  reference->push(std::vector<float>(4410, 0.1f));
  reference->push(clean);
  EXPECT_EQ(enc->queued_blocks(), reference->queued_blocks());
  std::array<std::uint8_t, 1500> out{};
  while (enc->queued_blocks() > 0) ASSERT_TRUE(enc->pop(out).ok());
  EXPECT_GE(blocks, 30u);
  EXPECT_EQ(probe_ref.cleaned_samples(), SampleCounts{});
  EXPECT_EQ(enc->dump()["cleaned_samples"]["blocks"], 1);
}

// A custom effect that writes NaN: the next effect gets the block cleaned.
TEST(BadSamples, ThePipelineCleansBeforeEveryEffect) {
  Pipeline p;
  auto spoiler = std::make_unique<CustomEffect>([](std::optional<Block>& b) { b->samples[3] = kNan; },
                                                [] { return nlohmann::json::object(); });
  ASSERT_TRUE(p.insert(0, std::move(spoiler)).ok());
  VadProcessorConfig config = VadProcessorConfig::disabled();
  ASSERT_TRUE(p.insert(1, std::make_unique<VadProcessor>(config)).ok());
  for (int i = 0; i < 3; ++i) {
    auto r = p.process(Block{});
    ASSERT_TRUE(r.ok() && r->has_value());
    EXPECT_EQ((**r).samples[3], 0.0f);
  }
  EXPECT_EQ(p.dump()[1]["cleaned_samples"], to_json(SampleCounts{.nan = 3, .blocks = 3}));
}

}  // namespace
}  // namespace velk::audio
