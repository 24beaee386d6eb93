// The voice activity effect: decides block by block whether the signal is
// speech worth transmitting, from the recurrent voice activity network and/or
// a volume gate on the block's RMS level. A hold of 15 blocks keeps the effect
// active after the last detected speech; while inactive with the network on,
// two blocks are held back so that a speech onset is preceded by 40 ms of
// pre-roll.
#pragma once

#include "audio/block.hpp"
#include "audio/effect.hpp"
#include "vad/vad.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace velk::audio {

// Thresholds: `attack_threshold` applies while inactive (to become active),
// `release_threshold` while active (to stay active).
struct SensitivityRange {
  float attack_threshold = 0.9f;
  float release_threshold = 0.8f;

  bool operator==(const SensitivityRange&) const = default;
};

struct VadProcessorConfig {
  // Speech probability thresholds (0 to 1); absent: the network is off.
  std::optional<SensitivityRange> voice_activity = SensitivityRange{};
  // dBFS thresholds on the block's RMS level; absent: the gate is off.
  std::optional<SensitivityRange> volume_gate;

  static VadProcessorConfig disabled() { return {std::nullopt, std::nullopt}; }
  bool operator==(const VadProcessorConfig&) const = default;
};

// "VadProcessorConfig { voice_activity: Some(SensitivityRange { attack_threshold: 0.9,
// release_threshold: 0.8 }), volume_gate: None }"
std::string debug_string(const VadProcessorConfig& config);

// RMS level of a block in dBFS over all 1920 samples, floored at the smallest
// normal float (an all-zero block is about -758.6 dB).
float block_level_dbfs(const Block& block);

class VadProcessor final : public Effect {
 public:
  static constexpr EffectType kType = EffectType::Vad;
  // Rejected blocks the effect stays active for after the last accepted one.
  static constexpr std::uint64_t kHoldBlocks = 15;
  // Blocks held back while inactive with voice activity detection on.
  static constexpr std::size_t kPreRollBlocks = 2;

  // The network uses the compiled-in default model.
  explicit VadProcessor(VadProcessorConfig config);
  // The network uses `model` (e.g. vad::reference_model() for comparison);
  // throws std::invalid_argument when it does not have the detector's shapes.
  VadProcessor(VadProcessorConfig config, std::shared_ptr<const vad::RnnModel> model);

  // Replaces the configuration; state, queue and network are kept.
  void set_config(VadProcessorConfig config);
  const VadProcessorConfig& config() const noexcept { return config_; }

  // Cleans the block's samples (Effect::clean_input), classifies it, updates
  // the state and queues the block.
  void push(Block block);
  // Takes the oldest queued block beyond the hold-back, marked silent when inactive.
  std::optional<Block> release();

  bool active() const noexcept { return active_; }
  std::uint64_t hold_counter() const noexcept { return hold_; }
  std::size_t queued() const noexcept { return queue_.size(); }

  EffectType type() const noexcept override { return kType; }
  // Pushes the block (if any), then releases at most one block.
  void process(std::optional<Block>& block) override;
  // {"buffer_size", "cleaned_samples", "type": "vad", "voice_activity", "volume_gate"}
  nlohmann::json dump() const override;

 private:
  bool accepted_by_network(const Block& block, float threshold);

  VadProcessorConfig config_;
  bool active_ = false;
  std::uint64_t hold_ = 0;
  std::deque<Block> queue_;
  vad::VadState network_;
  std::array<float, kBlockFrames> mono_{};
};

}  // namespace velk::audio
