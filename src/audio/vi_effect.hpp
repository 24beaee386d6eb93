// The voice isolation effect: DeepFilterNet3 speech enhancement of each block,
// mixed down to mono, processed in two 480-sample hops and written back to
// both channels. One loaded model (the template) is shared by every effect
// alive at the same time; each effect runs its own clone of it.
#pragma once

#include "audio/block.hpp"
#include "audio/effect.hpp"
#include "audio/pipeline.hpp"
#include "util/result.hpp"
#include "vi/runner.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velk::audio {

class VoiceIsolationError {
 public:
  enum class Kind { InitializationFailed, UnexpectedFrameSize };
  // "failed to initialize voice isolation ({error})"
  static VoiceIsolationError initialization_failed(std::string error);
  // "voice isolation model expects {n} samples per frame, pipeline delivers {m}"
  static VoiceIsolationError unexpected_frame_size(std::size_t expected, std::size_t delivered);
  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  // The same failure as a pipeline error (VoiceIsolationFailed).
  PipelineError to_pipeline_error() const;

 private:
  VoiceIsolationError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
  Kind kind_;
  std::string message_;
  std::string detail_;
  std::size_t expected_ = 0, delivered_ = 0;
};

class VoiceIsolationProcessor final : public Effect {
 public:
  static constexpr EffectType kType = EffectType::Vi;
  static constexpr std::size_t kFrame = 480;

  // A loaded model with its pristine runner; instances are cloned from it.
  struct Template {
    std::mutex mutex;
    std::unique_ptr<vi::Runner> runner;
  };

  // Takes the live template or loads the embedded model into a new one.
  static Result<std::unique_ptr<VoiceIsolationProcessor>, VoiceIsolationError> create(bool enabled,
                                                                                      float attenuation_limit_db);
  // As create, loading `archive` when no template is alive (tests).
  static Result<std::unique_ptr<VoiceIsolationProcessor>, VoiceIsolationError> create_from(
      std::span<const std::uint8_t> archive, bool enabled, float attenuation_limit_db);

  // Switching from disabled to enabled resets the model first; then the
  // limit and both values are stored.
  void set_config(bool enabled, float attenuation_limit_db);

  bool enabled() const noexcept { return enabled_; }
  float attenuation_limit_db() const noexcept { return attenuation_limit_db_; }
  // The model could not be reset after a failure: audio passes unchanged
  // while a reset is retried every kRetryBlocks blocks.
  bool failed() const noexcept { return failed_; }
  std::uint64_t failures() const noexcept { return failures_; }
  // Resets the effect did by itself after a failure.
  std::uint64_t resets() const noexcept { return resets_; }

  // Blocks between two attempts to reset a failed model (1 s).
  static constexpr std::uint64_t kRetryBlocks = 50;

  // Processes one block in place (unchanged while disabled or failed). The
  // samples are cleaned first (Effect::clean_input). A hop the model fails on
  // is left as it was and the model is reset at once, so the next hop runs
  // on fresh state; a model failing again within kRetryBlocks of such a reset
  // is marked failed instead (audio passes, a reset is tried kRetryBlocks
  // later). The first failure logs a warning, every one is counted.
  void process_block(Block& block);

  EffectType type() const noexcept override { return kType; }
  void process(std::optional<Block>& block) override;
  // {"attenuation_limit_db", "cleaned_samples", "enabled", "failed", "failures",
  //  "last_error", "resets", "status", "type": "vi"}; "status" is "ok",
  // "disabled" or "failed".
  nlohmann::json dump() const override;

  // Test hook: the next process call of the model fails with this text.
  void inject_failure(std::string error) { injected_failure_ = std::move(error); }
  // Test hook: the next reset of the model fails with this text.
  void inject_reset_failure(std::string error) { injected_reset_failure_ = std::move(error); }

 private:
  VoiceIsolationProcessor(std::shared_ptr<Template> tmpl, std::unique_ptr<vi::Runner> runner, bool enabled,
                          float attenuation_limit_db);

  std::unique_ptr<vi::Runner> runner_;
  std::shared_ptr<Template> template_;
  float attenuation_limit_db_;
  bool enabled_;
  std::array<float, kFrame> input_{}, output_{};
  bool failed_ = false;
  std::uint64_t failures_ = 0;
  std::uint64_t resets_ = 0;
  std::uint64_t retry_in_ = 0;  // blocks until the next reset attempt while failed
  std::uint64_t blocks_ = 0;    // blocks processed while enabled
  std::optional<std::uint64_t> last_reset_block_;  // of the last reset after a failure
  std::optional<std::string> last_error_;
  bool warned_ = false;
  std::optional<std::string> injected_failure_, injected_reset_failure_;

  // Resets the model (or fails as injected); true on success. `automatic`:
  // after a failure (counted in resets()), not on re-enabling.
  bool reset_model(std::string& error, bool automatic);
  // Notes a failure: counted, the first one logged.
  void note_failure(const std::string& what, const std::string& error);
};

// Builds a voice isolation effect and inserts it at `index`.
PipelineResult<EffectId> insert_vi(Pipeline& pipeline, std::size_t index, bool enabled, float attenuation_limit_db);

}  // namespace velk::audio
