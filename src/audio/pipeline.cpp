/*
 * Keeps an ordered list of audio effects, each tagged with a nonzero random id, behind one mutex
 * that every public method takes. Once poisoned_ is set, every call fails with lock_poisoned,
 * except len, which reports 0, and dump, which returns an empty array. process passes a block
 * through the effects in list order, first cleaning each effect's input. Errors are PipelineError
 * values carrying a kind and a formatted message.
 */
#include "audio/pipeline.hpp"

#include "protocol/random.hpp"

#include <fmt/format.h>


namespace velk::audio {

// Every enumerator has its own case. The trailing return covers values outside the enum.
std::string_view to_string(EffectType type) noexcept {
  switch (type) {
    case EffectType::Vad: return "Vad";
    case EffectType::Apm: return "Apm";
    case EffectType::Vi: return "Vi";
    case EffectType::Custom: return "Custom";
  }
  return "Custom";
}

bool Effect::clean_input(Block& block) {
  // The guard's label is set on the first call from the actual effect's type(), and kept for later
  // calls.
  if (input_guard_.where().empty()) input_guard_.set_where(fmt::format("input of the {} effect", to_string(type())));
  return input_guard_.clean(block.samples);
}

// ---- effect ids ----------------------------------------------------------------

EffectId generate_effect_id() {
  // One generator is shared by all callers behind a mutex, so concurrent inserts draw in turn.
  // Zero is skipped, so no effect ever has id 0.
  static std::mutex mutex;
  static protocol::MCG31 generator = protocol::MCG31::create();
  std::lock_guard lock(mutex);
  for (;;) {
    auto v = generator.next();
    if (v != 0) return v;
  }
}

// ---- errors ----------------------------------------------------------------------

PipelineError PipelineError::index_out_of_bounds(std::size_t index, std::string_view name,
                                                 std::size_t count) {
  return {Kind::IndexOutOfBounds, fmt::format("index {} out of bounds for {} (max: {})", index, name, count)};
}

PipelineError PipelineError::effect_not_found(EffectId id) {
  return {Kind::EffectNotFound, fmt::format("effect with id {} not found", id)};
}

PipelineError PipelineError::lock_poisoned() { return {Kind::LockPoisoned, "lock poisoned"}; }

PipelineError PipelineError::voice_isolation_init_failed(std::string_view error) {
  return {Kind::VoiceIsolationFailed, fmt::format("failed to initialize voice isolation ({})", error)};
}

PipelineError PipelineError::voice_isolation_frame_mismatch(std::size_t expected, std::size_t delivered) {
  return {Kind::VoiceIsolationFailed,
          fmt::format("voice isolation model expects {} samples per frame, pipeline delivers {}", expected,
                      delivered)};
}

PipelineError PipelineError::wrong_effect_type(EffectType expected) {
  return {Kind::WrongEffectType, fmt::format("effect is not of type {}", to_string(expected))};
}

// ---- pipeline ----------------------------------------------------------------------

std::optional<std::size_t> Pipeline::find_index(EffectId id) const {
  // Linear scan returning the first match. Callers must already hold mutex_.
  for (std::size_t i = 0; i < effects_.size(); ++i) {
    if (effects_[i].id == id) return i;
  }
  return std::nullopt;
}

PipelineResult<EffectId> Pipeline::insert(std::size_t index, std::unique_ptr<Effect> effect) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return Err(PipelineError::lock_poisoned());
  // An index equal to the size is allowed and appends at the end.
  if (index > effects_.size()) return Err(PipelineError::index_out_of_bounds(index, "index", effects_.size()));
  EffectId id = generate_effect_id();
  effects_.insert(effects_.begin() + static_cast<std::ptrdiff_t>(index), Entry{id, std::move(effect)});
  return id;
}

PipelineResult<std::unique_ptr<Effect>> Pipeline::remove(EffectId id) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return Err(PipelineError::lock_poisoned());
  auto index = find_index(id);
  if (!index) return Err(PipelineError::effect_not_found(id));
  // The effect is moved out before its entry is erased, so the caller receives ownership.
  auto effect = std::move(effects_[*index].effect);
  effects_.erase(effects_.begin() + static_cast<std::ptrdiff_t>(*index));
  return PipelineResult<std::unique_ptr<Effect>>(std::move(effect));
}

PipelineResult<void> Pipeline::move(EffectId id, std::size_t new_index) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return Err(PipelineError::lock_poisoned());
  if (new_index > effects_.size()) {
    return Err(PipelineError::index_out_of_bounds(new_index, "new_index", effects_.size()));
  }
  auto index = find_index(id);
  if (!index) return Err(PipelineError::effect_not_found(id));
  std::size_t i = *index;
  // Moving an entry to its own position changes nothing.
  if (i == new_index) return {};
  Entry entry = std::move(effects_[i]);
  effects_.erase(effects_.begin() + static_cast<std::ptrdiff_t>(i));
  // Erasing first shifts later entries down by one. For example, moving B to 3 in [A,B,C,D] erases
  // to [A,C,D], inserts at 2 and gives [A,C,B,D], so the entry lands before the one originally at
  // new_index.
  if (i < new_index) --new_index;
  effects_.insert(effects_.begin() + static_cast<std::ptrdiff_t>(new_index), std::move(entry));
  return {};
}

PipelineResult<std::size_t> Pipeline::get_index(EffectId id) const {
  std::lock_guard lock(mutex_);
  if (poisoned_) return Err(PipelineError::lock_poisoned());
  auto index = find_index(id);
  if (!index) return Err(PipelineError::effect_not_found(id));
  return *index;
}

PipelineResult<EffectId> Pipeline::get_id(std::size_t index) const {
  std::lock_guard lock(mutex_);
  if (poisoned_) return Err(PipelineError::lock_poisoned());
  // Uses >= because it reads an existing entry, unlike insert and move, which accept the size
  // itself.
  if (index >= effects_.size()) return Err(PipelineError::index_out_of_bounds(index, "index", effects_.size()));
  return effects_[index].id;
}

PipelineResult<EffectType> Pipeline::get_type(EffectId id) const {
  std::lock_guard lock(mutex_);
  if (poisoned_) return Err(PipelineError::lock_poisoned());
  auto index = find_index(id);
  if (!index) return Err(PipelineError::effect_not_found(id));
  return effects_[*index].effect->type();
}

std::size_t Pipeline::len() const {
  std::lock_guard lock(mutex_);
  return poisoned_ ? 0 : effects_.size();
}

PipelineResult<std::optional<Block>> Pipeline::process(std::optional<Block> block) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return Err(PipelineError::lock_poisoned());
  guarded([&]() {
    for (auto& entry : effects_) {
      // An absent block skips cleaning but still reaches every effect. Each effect sees the block
      // as the previous one left it.
      if (block) entry.effect->clean_input(*block);
      entry.effect->process(block);
    }
  });
  return PipelineResult<std::optional<Block>>(std::move(block));
}

nlohmann::json Pipeline::dump() const {
  std::lock_guard lock(mutex_);
  auto out = nlohmann::json::array();
  if (poisoned_) return out;
  for (const auto& entry : effects_) out.push_back(entry.effect->dump());
  return out;
}

}  // namespace velk::audio
