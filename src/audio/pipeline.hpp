// The effect pipeline: an ordered list of effects that every 20 ms block
// passes through, behind one lock. Effects are inserted, moved, removed and
// reconfigured while audio flows; configuration changes happen between two
// blocks, never during one.
#pragma once

#include "audio/block.hpp"
#include "audio/effect.hpp"
#include "util/result.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace velk::audio {

// Process-wide unique effect id, never 0.
using EffectId = std::uint32_t;

// Draws the next id from the process-wide generator (1 to 2^31 - 1).
EffectId generate_effect_id();

class PipelineError {
 public:
  enum class Kind { IndexOutOfBounds, EffectNotFound, LockPoisoned, VoiceIsolationFailed, WrongEffectType };

  // "index {index} out of bounds for {name} (max: {count})"
  static PipelineError index_out_of_bounds(std::size_t index, std::string_view name, std::size_t count);
  // "effect with id {id} not found"
  static PipelineError effect_not_found(EffectId id);
  // "lock poisoned"
  static PipelineError lock_poisoned();
  // "failed to initialize voice isolation ({error})"
  static PipelineError voice_isolation_init_failed(std::string_view error);
  // "voice isolation model expects {n} samples per frame, pipeline delivers {m}"
  static PipelineError voice_isolation_frame_mismatch(std::size_t expected, std::size_t delivered);
  // "effect is not of type {type}"
  static PipelineError wrong_effect_type(EffectType expected);

  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }

 private:
  PipelineError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

inline const std::string& to_string(const PipelineError& e) { return e.message(); }

template <class T>
using PipelineResult = Result<T, PipelineError>;

class Pipeline {
 public:
  Pipeline() = default;
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Inserts at `index` (0..=count), shifting later effects back; returns the new id.
  PipelineResult<EffectId> insert(std::size_t index, std::unique_ptr<Effect> effect);
  // Removes and returns the effect.
  PipelineResult<std::unique_ptr<Effect>> remove(EffectId id);
  // Moves the effect into the gap `new_index` (0..=count) of the current order.
  PipelineResult<void> move(EffectId id, std::size_t new_index);
  PipelineResult<std::size_t> get_index(EffectId id) const;
  PipelineResult<EffectId> get_id(std::size_t index) const;
  PipelineResult<EffectType> get_type(EffectId id) const;
  // Number of effects (0 on a poisoned pipeline).
  std::size_t len() const;

  // Runs the optional block through every effect in order, holding the lock
  // for the whole chain. Before each effect the block's samples are cleaned
  // (Effect::clean_input: NaN and infinities become 0, values beyond
  // +-kSampleLimit are clamped), counted per effect in its dump. An empty
  // pipeline returns its input unchanged.
  PipelineResult<std::optional<Block>> process(std::optional<Block> block);

  // One JSON object per effect, in order ([] on a poisoned pipeline).
  nlohmann::json dump() const;

  // Runs `op(Effect&)` under the lock on the effect with this id. `op`
  // returns a PipelineResult<T>, which becomes the result.
  template <class F>
  auto update_effect(EffectId id, F&& op) -> std::invoke_result_t<F, Effect&> {
    std::lock_guard lock(mutex_);
    if (poisoned_) return Err(PipelineError::lock_poisoned());
    auto index = find_index(id);
    if (!index) return Err(PipelineError::effect_not_found(id));
    return guarded([&]() { return op(*effects_[*index].effect); });
  }

  // As update_effect, for an effect that must be of class T (which names its
  // kind as `T::kType`); another kind fails with "effect is not of type {type}".
  template <class T, class F>
  auto update_effect_as(EffectId id, F&& op) -> std::invoke_result_t<F, T&> {
    return update_effect(id, [&](Effect& e) -> std::invoke_result_t<F, T&> {
      auto* typed = dynamic_cast<T*>(&e);
      if (typed == nullptr) return Err(PipelineError::wrong_effect_type(T::kType));
      return op(*typed);
    });
  }

 private:
  struct Entry {
    EffectId id;
    std::unique_ptr<Effect> effect;
  };

  std::optional<std::size_t> find_index(EffectId id) const;

  // Runs f; an exception escaping an effect poisons the pipeline.
  template <class F>
  decltype(auto) guarded(F&& f) {
    try {
      return f();
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  mutable std::mutex mutex_;
  bool poisoned_ = false;
  std::vector<Entry> effects_;
};

}  // namespace velk::audio
