/*
 * Implements the voice activity effect. push cleans each block and judges it with the network, the
 * volume gate or both, using the attack threshold while inactive and the release threshold while
 * active; it then updates the active flag and hold counter and queues the block. release hands out
 * the oldest queued block, marked silent by the state at that moment, and keeps pre-roll blocks
 * back while inactive with the network on. process joins the two, so each call queues at most one
 * block and returns at most one.
 */
#include "audio/vad_effect.hpp"

#include "util/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

namespace velk::audio {

namespace {

std::string range_debug(const std::optional<SensitivityRange>& r) {
  if (!r) return "None";
  return fmt::format("Some(SensitivityRange {{ attack_threshold: {}, release_threshold: {} }})", r->attack_threshold,
                     r->release_threshold);
}

// The shortest decimal form of the f32 value (0.9, not 0.8999999761581421).
double json_number(float x) {
  if (!std::isfinite(x)) return static_cast<double>(x);
  // fmt prints a float as its shortest round-trip decimal and stod reads that text back as the
  // nearest double, so 0.9f is emitted as 0.9. Non-finite values skip this round trip.
  return std::stod(fmt::format("{}", x));
}

nlohmann::json range_json(const std::optional<SensitivityRange>& r) {
  if (!r) return nullptr;
  return {{"attack_threshold", json_number(r->attack_threshold)},
          {"release_threshold", json_number(r->release_threshold)}};
}

}  // namespace

std::string debug_string(const VadProcessorConfig& config) {
  return fmt::format("VadProcessorConfig {{ voice_activity: {}, volume_gate: {} }}", range_debug(config.voice_activity),
                     range_debug(config.volume_gate));
}

float block_level_dbfs(const Block& block) {
  float s = 0.f;
  // Sums the squares of all interleaved samples of both channels with fma and then averages them
  // over kBlockSamples.
  for (float x : block.samples) s = std::fma(x, x, s);
  const float rms = std::sqrt(s / static_cast<float>(kBlockSamples));
  // The floor keeps log10 away from 0, which would give negative infinity.
  return 20.f * std::log10(std::max(rms, std::numeric_limits<float>::min()));
}

VadProcessor::VadProcessor(VadProcessorConfig config) : VadProcessor(std::move(config), vad::default_model()) {}

VadProcessor::VadProcessor(VadProcessorConfig config, std::shared_ptr<const vad::RnnModel> model)
    : config_(std::move(config)), network_(vad::VadState::with_model(std::move(model))) {
  log::get("audio")->debug("initializing vad; {}", debug_string(config_));
}

void VadProcessor::set_config(VadProcessorConfig config) {
  config_ = std::move(config);
  log::get("audio")->debug("applying vad config; {}", debug_string(config_));
}

bool VadProcessor::accepted_by_network(const Block& block, float threshold) {
  const float* s = block.data();
  // Averages the two channels and multiplies by 32768, so a full-scale 1.0 maps to the 16-bit
  // sample range.
  for (std::size_t i = 0; i < kBlockFrames; ++i) mono_[i] = (s[2 * i] + s[2 * i + 1]) * 0.5f * 32768.f;
  // The mono block is fed as two consecutive frames; the network state carries over from the first
  // to the second.
  const float p1 = network_.process_frame(mono_.data(), vad::kFrameSize);
  const float p2 = network_.process_frame(mono_.data() + vad::kFrameSize, vad::kFrameSize);
  // p starts at 0 and is raised only by a strictly greater value, so NaN outputs are ignored; with
  // p1 = 0.85, p2 = 0.95 and a threshold of 0.9, the block is accepted.
  float p = 0.f;
  if (p1 > p) p = p1;
  if (p2 > p) p = p2;
  return p >= threshold;  // false for a NaN threshold
}

void VadProcessor::push(Block block) {
  clean_input(block);
  bool accepted = true;
  if (config_.voice_activity) {
    const auto& r = *config_.voice_activity;
    if (!accepted_by_network(block, active_ ? r.release_threshold : r.attack_threshold)) accepted = false;
  }
  if (config_.volume_gate) {
    const auto& r = *config_.volume_gate;
    const float level = block_level_dbfs(block);
    // The negated >= makes a NaN level a rejection.
    if (!(level >= (active_ ? r.release_threshold : r.attack_threshold))) accepted = false;
  }

  const bool was_active = active_;
  // Acceptance resets hold_ to 15. Each rejection while active decrements it, so rejections 1 to
  // 15 bring it to 0 and the 16th makes the effect inactive.
  if (accepted) {
    active_ = true;
    hold_ = kHoldBlocks;
  } else if (active_) {
    if (hold_ > 0)
      --hold_;
    else
      active_ = false;
  }
  if (active_ != was_active)
    log::get("audio")->debug("vad processor state changed to {}", active_ ? "active" : "inactive");

  queue_.push_back(std::move(block));
}

std::optional<Block> VadProcessor::release() {
  // Each process call queues at most one block and releases at most one, so blocks kept back as
  // pre-roll stay queued after activation, delaying later output, until calls arrive without a
  // block.
  const std::size_t hold_back = (!active_ && config_.voice_activity) ? kPreRollBlocks : 0;
  if (queue_.size() <= hold_back) return std::nullopt;
  std::optional<Block> out(std::move(queue_.front()));
  queue_.pop_front();
  // silent reflects the state at release time, so pre-roll blocks released after activation come
  // out non-silent.
  out->silent = !active_;
  return out;
}

void VadProcessor::process(std::optional<Block>& block) {
  if (block) {
    push(std::move(*block));
    block.reset();
  }
  block = release();
}

nlohmann::json VadProcessor::dump() const {
  return {{"type", "vad"},
          {"voice_activity", range_json(config_.voice_activity)},
          {"volume_gate", range_json(config_.volume_gate)},
          {"buffer_size", queue_.size()},
          {"cleaned_samples", to_json(cleaned_samples())}};
}

}  // namespace velk::audio
