/*
 * Wraps a speech-enhancement runner as a pipeline effect. create_from loads the archive into a
 * Template only when the weak process-wide slot holds none, and gives each processor its own clone
 * of that template's runner. process_block mixes each half of a stereo block to mono, runs the
 * clone on it and writes the result to both channels. Failures go through note_failure and
 * reset_model, and repeated ones make the effect pass audio through and retry every kRetryBlocks
 * blocks.
 */
#include "audio/vi_effect.hpp"

#include "util/log.hpp"

#include <fmt/format.h>

#include <utility>

namespace velk::audio {
namespace {

// The process-wide template slot: refers to the most recently loaded
// template without keeping it alive.
std::mutex g_slot_mutex;
// The slot is weak, so the loaded model is freed once the last processor holding it is destroyed,
// and the next create loads the archive again.
std::weak_ptr<VoiceIsolationProcessor::Template> g_slot;

}  // namespace

VoiceIsolationError VoiceIsolationError::initialization_failed(std::string error) {
  VoiceIsolationError e(Kind::InitializationFailed, fmt::format("failed to initialize voice isolation ({})", error));
  e.detail_ = std::move(error);
  return e;
}

VoiceIsolationError VoiceIsolationError::unexpected_frame_size(std::size_t expected, std::size_t delivered) {
  VoiceIsolationError e(Kind::UnexpectedFrameSize,
                        fmt::format("voice isolation model expects {} samples per frame, pipeline delivers {}",
                                    expected, delivered));
  e.expected_ = expected;
  e.delivered_ = delivered;
  return e;
}

PipelineError VoiceIsolationError::to_pipeline_error() const {
  if (kind_ == Kind::InitializationFailed) return PipelineError::voice_isolation_init_failed(detail_);
  return PipelineError::voice_isolation_frame_mismatch(expected_, delivered_);
}

Result<std::unique_ptr<VoiceIsolationProcessor>, VoiceIsolationError> VoiceIsolationProcessor::create(
    bool enabled, float attenuation_limit_db) {
  return create_from(vi::embedded_model_archive(), enabled, attenuation_limit_db);
}

Result<std::unique_ptr<VoiceIsolationProcessor>, VoiceIsolationError> VoiceIsolationProcessor::create_from(
    std::span<const std::uint8_t> archive, bool enabled, float attenuation_limit_db) {
  std::shared_ptr<Template> tmpl;
  {
    // The slot lock is held through loading, so two threads creating at once share one load
    // instead of loading the archive twice.
    std::lock_guard lock(g_slot_mutex);
    tmpl = g_slot.lock();
    if (!tmpl) {
      auto runner = vi::Runner::load(archive, vi::RunnerParams{});  // the runner's defaults
      if (!runner) return Err(VoiceIsolationError::initialization_failed(runner.error()));
      // Each block is processed in hops of exactly kFrame samples, so a model with another hop
      // size is refused before it is published.
      if ((*runner)->hop_size() != kFrame)
        return Err(VoiceIsolationError::unexpected_frame_size((*runner)->hop_size(), kFrame));
      tmpl = std::make_shared<Template>();
      tmpl->runner = std::move(*runner);
      g_slot = tmpl;
    }
  }
  std::unique_ptr<vi::Runner> instance;
  {
    // Other threads may clone the shared template runner at the same time, hence the template's
    // own lock.
    std::lock_guard lock(tmpl->mutex);
    instance = tmpl->runner->clone();
  }
  return std::unique_ptr<VoiceIsolationProcessor>(
      new VoiceIsolationProcessor(std::move(tmpl), std::move(instance), enabled, attenuation_limit_db));
}

VoiceIsolationProcessor::VoiceIsolationProcessor(std::shared_ptr<Template> tmpl, std::unique_ptr<vi::Runner> runner,
                                                 bool enabled, float attenuation_limit_db)
    : runner_(std::move(runner)),
      template_(std::move(tmpl)),
      attenuation_limit_db_(attenuation_limit_db),
      enabled_(enabled) {
  runner_->set_atten_lim(attenuation_limit_db);
}

bool VoiceIsolationProcessor::reset_model(std::string& error, bool automatic) {
  Result<bool, std::string> r = true;
  // An injected reset failure is used once and then cleared, so the following reset reaches the
  // runner again.
  if (injected_reset_failure_) {
    r = Err(std::move(*injected_reset_failure_));
    injected_reset_failure_.reset();
  } else {
    r = runner_->reset();
  }
  if (!r) {
    error = r.error();
    return false;
  }
  // Only resets after a failure count in resets() and move last_reset_block_, so a reset on
  // re-enabling never makes the next failure look like a repeat.
  if (automatic) {
    ++resets_;
    last_reset_block_ = blocks_;
  }
  return true;
}

void VoiceIsolationProcessor::note_failure(const std::string& what, const std::string& error) {
  ++failures_;
  last_error_ = error;
  // Only the first failure of each processor is logged; failures_ and last_error_ keep track of
  // the rest.
  if (!warned_) {
    warned_ = true;
    log::get("vi")->warn("{}; {} (later failures are only counted: dump \"failures\")", what, error);
  }
}

void VoiceIsolationProcessor::set_config(bool enabled, float attenuation_limit_db) {
  // Only the switch from disabled to enabled resets the model, so processing starts from fresh
  // state. A failed reset leaves the effect failed, with a retry kRetryBlocks blocks later.
  if (enabled && !enabled_) {
    std::string error;
    if (reset_model(error, false)) {
      failed_ = false;
    } else {
      note_failure("voice isolation reset failed, passing audio through", error);
      failed_ = true;
      retry_in_ = kRetryBlocks;
    }
  }
  runner_->set_atten_lim(attenuation_limit_db);
  enabled_ = enabled;
  attenuation_limit_db_ = attenuation_limit_db;
}

void VoiceIsolationProcessor::process_block(Block& block) {
  if (!enabled_) return;
  clean_input(block);
  // Cleaning and counting go on even while failed, so blocks_ measures both the retry spacing and
  // the distance to the last reset.
  ++blocks_;
  if (failed_) {
    // retry_in_ drops by one per block. With 50 left, blocks 1 to 49 return here, and the 50th
    // reaches 0 and tries a reset. A retry_in_ already at 0 tries at once.
    if (retry_in_ > 0 && --retry_in_ > 0) return;
    std::string error;
    if (!reset_model(error, true)) {
      note_failure("voice isolation reset failed, passing audio through", error);
      retry_in_ = kRetryBlocks;
      return;
    }
    failed_ = false;
    log::get("vi")->info("voice isolation reset after a failure; processing again");
  }
  float* s = block.data();
  for (std::size_t half = 0; half < 2; ++half) {
    float* frames = s + half * kFrame * kChannels;
    for (std::size_t i = 0; i < kFrame; ++i)
      input_[i] = (frames[2 * i] * 1.4142135f + frames[2 * i + 1] * 1.4142135f) * 0.5f;
    Result<float, std::string> r = 0.0f;
    if (injected_failure_) {
      r = Err(std::move(*injected_failure_));
      injected_failure_.reset();
    } else {
      r = runner_->process(input_, output_);
    }
    if (!r) {
      // This hop passes unchanged; the model starts over from fresh state,
      // unless it failed again soon after the last reset: then it rests.
      note_failure("voice isolation failed on a frame, passing it through and resetting the model", r.error());
      // Take a reset at block 100 and a failure at block 130: since 30 < 50, the effect is marked
      // failed, and the rest of this block also passes unchanged.
      if (last_reset_block_ && blocks_ - *last_reset_block_ < kRetryBlocks) {
        failed_ = true;
        retry_in_ = kRetryBlocks;
        return;
      }
      std::string error;
      if (!reset_model(error, true)) {
        note_failure("voice isolation reset failed, passing audio through", error);
        failed_ = true;
        retry_in_ = kRetryBlocks;
        return;
      }
      continue;
    }
    for (std::size_t i = 0; i < kFrame; ++i) {
      // Scaling by 1/√2 undoes the mix gain for equal channels: an output of 0.7071 writes 0.5 to
      // both.
      const float v = output_[i] * 0.70710677f;
      frames[2 * i] = v;
      frames[2 * i + 1] = v;
    }
  }
}

void VoiceIsolationProcessor::process(std::optional<Block>& block) {
  if (block) process_block(*block);
}

nlohmann::json VoiceIsolationProcessor::dump() const {
  // The status shows disabled before failed, so a disabled effect that failed earlier reads
  // disabled while "failed" stays true.
  return {{"type", "vi"},
          {"enabled", enabled_},
          {"attenuation_limit_db", attenuation_limit_db_},
          {"failed", failed_},
          {"status", !enabled_ ? "disabled" : failed_ ? "failed" : "ok"},
          {"failures", failures_},
          {"resets", resets_},
          {"last_error", last_error_ ? nlohmann::json(*last_error_) : nlohmann::json(nullptr)},
          {"cleaned_samples", to_json(cleaned_samples())}};
}

PipelineResult<EffectId> insert_vi(Pipeline& pipeline, std::size_t index, bool enabled, float attenuation_limit_db) {
  auto effect = VoiceIsolationProcessor::create(enabled, attenuation_limit_db);
  if (!effect) return Err(effect.error().to_pipeline_error());
  return pipeline.insert(index, std::move(*effect));
}

}  // namespace velk::audio
