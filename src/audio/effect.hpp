// The effect interface of the audio pipeline. Every effect kind (voice
// activity, audio processing, voice isolation, custom effects of the embedding
// program) is a class implementing `Effect`; the pipeline relies on nothing
// else of a kind.
#pragma once

#include "audio/block.hpp"
#include "audio/samples.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velk::audio {

enum class EffectType : std::uint8_t { Vad = 0, Apm = 1, Vi = 2, Custom = 3 };

// "Vad", "Apm", "Vi", "Custom".
std::string_view to_string(EffectType type) noexcept;

class Effect {
 public:
  virtual ~Effect() = default;

  virtual EffectType type() const noexcept = 0;

  // Processes the block travelling through the chain. An effect may hold
  // blocks back and hand out an earlier one, so the value is optional: it may
  // be empty on entry and the effect may empty or fill it.
  virtual void process(std::optional<Block>& block) = 0;

  // A JSON object describing the effect's configuration and state.
  virtual nlohmann::json dump() const = 0;

  // Cleans the block's samples before they reach the effect's state (rules in
  // audio/samples.hpp), counting what was replaced. The pipeline calls it
  // before handing a block to each effect; the built-in effects call it at
  // their own entry too, for direct use (a clean block costs one scan).
  // Returns true when NaN, infinite or out-of-range samples were replaced.
  bool clean_input(Block& block);
  // What clean_input replaced so far (the built-in effects report it in
  // their dump under "cleaned_samples").
  const SampleCounts& cleaned_samples() const noexcept { return input_guard_.counts(); }

 private:
  SampleGuard input_guard_{std::string(), kBlockSamples};
};

// A custom effect built from two callables, for embedding programs that do
// not want to write a class.
class CustomEffect final : public Effect {
 public:
  using ProcessFn = std::function<void(std::optional<Block>&)>;
  using DumpFn = std::function<nlohmann::json()>;

  CustomEffect(ProcessFn process, DumpFn dump)
      : process_(std::move(process)), dump_(std::move(dump)) {}

  EffectType type() const noexcept override { return EffectType::Custom; }
  void process(std::optional<Block>& block) override {
    if (process_) process_(block);
  }
  nlohmann::json dump() const override { return dump_ ? dump_() : nlohmann::json::object(); }

 private:
  ProcessFn process_;
  DumpFn dump_;
};

}  // namespace velk::audio
