#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "audio/pipeline.hpp"
#include "audio/vad_effect.hpp"

namespace velk::audio {
namespace {

// A block whose RMS level is `dbfs` (a constant signal), tagged in its first qos stamp.
Block block_at(double dbfs, double tag = 0) {
  Block b;
  const float a = static_cast<float>(std::pow(10.0, dbfs / 20.0));
  std::fill(b.samples.begin(), b.samples.end(), a);
  b.qos.assign(1, tag);
  return b;
}

Block zero_block(double tag) {
  Block b;
  b.qos.assign(1, tag);
  return b;
}

std::optional<Block> step(VadProcessor& vad, Block b) {
  std::optional<Block> slot(std::move(b));
  vad.process(slot);
  return slot;
}

TEST(VadEffect, BlockLevel) {
  EXPECT_NEAR(block_level_dbfs(block_at(-20)), -20.f, 1e-3);
  EXPECT_NEAR(block_level_dbfs(block_at(-45)), -45.f, 1e-3);
  EXPECT_NEAR(block_level_dbfs(Block{}), -758.6f, 0.05);
}

TEST(VadEffect, DefaultAndDisabledConfig) {
  VadProcessorConfig def;
  ASSERT_TRUE(def.voice_activity.has_value());
  EXPECT_FLOAT_EQ(def.voice_activity->attack_threshold, 0.9f);
  EXPECT_FLOAT_EQ(def.voice_activity->release_threshold, 0.8f);
  EXPECT_FALSE(def.volume_gate.has_value());
  EXPECT_EQ(debug_string(def),
            "VadProcessorConfig { voice_activity: Some(SensitivityRange { attack_threshold: 0.9, "
            "release_threshold: 0.8 }), volume_gate: None }");

  // Both detectors off: every block leaves at once and is never silent.
  VadProcessor vad(VadProcessorConfig::disabled());
  for (int i = 0; i < 20; ++i) {
    auto out = step(vad, i % 2 ? zero_block(i) : block_at(-60, i));
    ASSERT_TRUE(out.has_value());
    EXPECT_FALSE(out->silent);
    EXPECT_EQ(out->qos[0], i);
  }
  std::optional<Block> none;
  vad.process(none);
  EXPECT_FALSE(none.has_value());
}

TEST(VadEffect, GateThresholdsAndHold) {
  VadProcessor vad({std::nullopt, SensitivityRange{-30.f, -40.f}});
  // Inactive: -35 dBFS is below the attack threshold.
  auto out = step(vad, block_at(-35, 0));
  ASSERT_TRUE(out);  // gate only: no hold-back
  EXPECT_TRUE(out->silent);
  EXPECT_FALSE(vad.active());

  out = step(vad, block_at(-20, 1));
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->silent);
  EXPECT_TRUE(vad.active());
  // While active, -35 dBFS passes the release threshold and holds the effect.
  for (int i = 0; i < 30; ++i) {
    out = step(vad, block_at(-35, 2 + i));
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->silent);
    EXPECT_EQ(vad.hold_counter(), VadProcessor::kHoldBlocks);
  }
  // -45 dBFS: 15 more blocks as speech, the 16th turns the effect inactive.
  for (int i = 0; i < 15; ++i) {
    out = step(vad, block_at(-45, 100 + i));
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->silent) << i;
    EXPECT_EQ(vad.hold_counter(), 14u - i);
  }
  out = step(vad, block_at(-45, 115));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->silent);
  EXPECT_FALSE(vad.active());
  // An all-zero block is rejected by any gate.
  VadProcessor low({std::nullopt, SensitivityRange{-700.f, -700.f}});
  EXPECT_TRUE(step(low, zero_block(0))->silent);
}

TEST(VadEffect, AcceptanceWithinTheHoldRestartsIt) {
  VadProcessor vad({std::nullopt, SensitivityRange{-30.f, -30.f}});
  step(vad, block_at(-20));
  for (int i = 0; i < 10; ++i) step(vad, block_at(-45));
  EXPECT_EQ(vad.hold_counter(), 5u);
  step(vad, block_at(-20));
  EXPECT_EQ(vad.hold_counter(), 15u);
  for (int i = 0; i < 15; ++i) EXPECT_FALSE(step(vad, block_at(-45))->silent);
  EXPECT_TRUE(step(vad, block_at(-45))->silent);
}

TEST(VadEffect, VoiceActivityHoldsTwoBlocksBackAndGivesPreRoll) {
  // Attack 2.0 can never be reached by a probability: stays inactive.
  VadProcessor vad({SensitivityRange{2.f, 2.f}, std::nullopt});
  EXPECT_FALSE(step(vad, zero_block(0)).has_value());
  EXPECT_FALSE(step(vad, zero_block(1)).has_value());
  auto out = step(vad, zero_block(2));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->qos[0], 0);
  EXPECT_TRUE(out->silent);
  EXPECT_EQ(vad.queued(), 2u);
  EXPECT_EQ(vad.dump().dump(),
            R"({"buffer_size":2,"cleaned_samples":{"blocks":0,"infinite":0,"nan":0,"out_of_range":0,"subnormal":0},"type":"vad","voice_activity":{"attack_threshold":2.0,"release_threshold":2.0},"volume_gate":null})");

  // Threshold 0 accepts every block (max(p1, p2, 0) >= 0); set_config keeps the queue.
  vad.set_config({SensitivityRange{0.f, 0.f}, std::nullopt});
  EXPECT_EQ(vad.queued(), 2u);
  out = step(vad, zero_block(3));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->qos[0], 1);  // the onset is preceded by the two held blocks, as speech
  EXPECT_FALSE(out->silent);
  out = step(vad, zero_block(4));
  EXPECT_EQ(out->qos[0], 2);
  EXPECT_FALSE(out->silent);
  // Output keeps lagging by two blocks while active.
  out = step(vad, zero_block(5));
  EXPECT_EQ(out->qos[0], 3);
  EXPECT_EQ(vad.queued(), 2u);
}

TEST(VadEffect, SilenceIsNeverSpeechForTheNetwork) {
  VadProcessor vad(VadProcessorConfig{});
  for (int i = 0; i < 50; ++i) {
    auto out = step(vad, zero_block(i));
    if (i >= 2) {
      ASSERT_TRUE(out);
      EXPECT_TRUE(out->silent);
    }
  }
  EXPECT_FALSE(vad.active());
}

// A network that ignores its input: the output bias alone sets the probability.
std::shared_ptr<const vad::RnnModel> constant_model(std::int8_t output_bias) {
  std::vector<std::int8_t> blob(vad::kModelBlobSize, 0);
  blob.back() = output_bias;
  return std::make_shared<const vad::RnnModel>(vad::model_from_blob(blob.data(), blob.size()));
}

TEST(VadEffect, NetworkModelIsSelectable) {
  // Output bias 127: p = sigmoid(127 / 256) ~ 0.62; bias -128: p ~ 0.38.
  VadProcessor high({SensitivityRange{0.6f, 0.6f}, std::nullopt}, constant_model(127));
  VadProcessor low({SensitivityRange{0.6f, 0.6f}, std::nullopt}, constant_model(-128));
  for (int i = 0; i < 3; ++i) {
    Block b;  // a 440 Hz tone at -23 dBFS: audible, so the network runs
    for (std::size_t k = 0; k < kBlockFrames; ++k)
      b.samples[2 * k] = b.samples[2 * k + 1] =
          0.1f * static_cast<float>(std::sin(2 * 3.14159265358979 * 440 * double(i * kBlockFrames + k) / 48000));
    step(high, b);
    step(low, b);
  }
  EXPECT_TRUE(high.active());
  EXPECT_FALSE(low.active());
  VadProcessor reference(VadProcessorConfig{}, vad::reference_model());
  EXPECT_FALSE(reference.active());
  auto broken = std::make_shared<vad::RnnModel>(*constant_model(0));
  broken->vad_output.bias.clear();
  EXPECT_THROW(VadProcessor(VadProcessorConfig{}, broken), std::invalid_argument);
}

TEST(VadEffect, RunsInThePipelineAndIsReconfiguredByKind) {
  Pipeline p;
  auto id = p.insert(0, std::make_unique<VadProcessor>(VadProcessorConfig::disabled()));
  ASSERT_TRUE(id);
  auto out = p.process(zero_block(7));
  ASSERT_TRUE(out);
  ASSERT_TRUE(out.value().has_value());
  EXPECT_FALSE(out.value()->silent);
  auto r = p.update_effect_as<VadProcessor>(id.value(), [](VadProcessor& v) -> PipelineResult<void> {
    v.set_config(VadProcessorConfig{});
    return {};
  });
  EXPECT_TRUE(r);
  EXPECT_EQ(p.dump().dump(),
            R"([{"buffer_size":0,"cleaned_samples":{"blocks":0,"infinite":0,"nan":0,"out_of_range":0,"subnormal":0},"type":"vad","voice_activity":{"attack_threshold":0.9,"release_threshold":0.8},"volume_gate":null}])");
}

}  // namespace
}  // namespace velk::audio
