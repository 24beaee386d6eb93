#include "audio/apm_effect.hpp"

#include "util/log.hpp"

#include <modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace velk::audio {

namespace {

using LibConfig = webrtc::AudioProcessing::Config;

constexpr int kBadDataLength = webrtc::AudioProcessing::kBadDataLengthError;

// The library's processing configuration for a BasicConfig, starting from the
// library defaults.
LibConfig library_config(const BasicConfig& c) {
  LibConfig cfg;
  cfg.pipeline.multi_channel_render = true;
  cfg.pipeline.multi_channel_capture = true;

  cfg.pre_amplifier.enabled = c.pre_amplifier_enabled;
  cfg.pre_amplifier.fixed_gain_factor = 1.0f;

  cfg.capture_level_adjustment.enabled = c.capture_level_adjustment_enabled;
  cfg.capture_level_adjustment.pre_gain_factor = 1.0f;
  cfg.capture_level_adjustment.post_gain_factor = 1.0f;

  cfg.high_pass_filter.enabled = c.high_pass_filter_enabled;
  cfg.high_pass_filter.apply_in_full_band = true;

  // Without an injected echo controller the library runs AEC3 with its
  // default configuration whenever the canceller is on outside mobile mode.
  cfg.echo_canceller.enabled = c.echo_canceller_enabled;
  cfg.echo_canceller.mobile_mode = false;
  cfg.echo_canceller.enforce_high_pass_filtering = false;

  if (c.noise_suppression_level) {
    cfg.noise_suppression.enabled = true;
    switch (*c.noise_suppression_level) {
      case NoiseSuppressionLevel::Low: cfg.noise_suppression.level = LibConfig::NoiseSuppression::kLow; break;
      case NoiseSuppressionLevel::Moderate:
        cfg.noise_suppression.level = LibConfig::NoiseSuppression::kModerate;
        break;
      case NoiseSuppressionLevel::High: cfg.noise_suppression.level = LibConfig::NoiseSuppression::kHigh; break;
      case NoiseSuppressionLevel::VeryHigh:
        cfg.noise_suppression.level = LibConfig::NoiseSuppression::kVeryHigh;
        break;
    }
  } else {
    cfg.noise_suppression.enabled = false;
  }

  cfg.transient_suppression.enabled = c.transient_suppression_enabled;

  cfg.gain_controller1.enabled = false;
  cfg.gain_controller2.enabled = false;
  if (c.gain_controller_version == GainControllerVersion::V1) {
    cfg.gain_controller1.enabled = true;
    cfg.gain_controller1.mode = LibConfig::GainController1::kAdaptiveDigital;
    cfg.gain_controller1.target_level_dbfs = 16;
    cfg.gain_controller1.compression_gain_db = 3;
    cfg.gain_controller1.enable_limiter = true;
  } else if (c.gain_controller_version == GainControllerVersion::V2) {
    auto& ad = cfg.gain_controller2.adaptive_digital;
    cfg.gain_controller2.enabled = true;
    ad.enabled = true;
    ad.headroom_db = 5.0f;
    ad.max_gain_db = 50.0f;
    ad.initial_gain_db = 15.0f;
    ad.max_gain_change_db_per_second = 6.0f;
    ad.max_output_noise_level_dbfs = -50.0f;
  }
  // The library's own voice activity detector has no switch left in this
  // library version: it stays off.
  return cfg;
}

}  // namespace

std::string_view to_string(NoiseSuppressionLevel level) noexcept {
  switch (level) {
    case NoiseSuppressionLevel::Low: return "Low";
    case NoiseSuppressionLevel::Moderate: return "Moderate";
    case NoiseSuppressionLevel::High: return "High";
    case NoiseSuppressionLevel::VeryHigh: return "VeryHigh";
  }
  return "Low";
}

std::string_view to_string(GainControllerVersion version) noexcept {
  return version == GainControllerVersion::V2 ? "V2" : "V1";
}

nlohmann::json to_json(const BasicConfig& c) {
  nlohmann::json out = nlohmann::json::object();
  out["echo_canceller_enabled"] = c.echo_canceller_enabled;
  out["high_pass_filter_enabled"] = c.high_pass_filter_enabled;
  out["transient_suppression_enabled"] = c.transient_suppression_enabled;
  out["noise_suppression_level"] =
      c.noise_suppression_level ? nlohmann::json(to_string(*c.noise_suppression_level)) : nlohmann::json(nullptr);
  out["gain_controller_version"] =
      c.gain_controller_version ? nlohmann::json(to_string(*c.gain_controller_version)) : nlohmann::json(nullptr);
  out["pre_amplifier_enabled"] = c.pre_amplifier_enabled;
  out["capture_level_adjustment_enabled"] = c.capture_level_adjustment_enabled;
  out["voice_activity_detection_mode"] = nullptr;
  return out;
}

std::string_view apm_error_name(int code) noexcept {
  static constexpr std::string_view kNames[] = {
      "NoError",      "Unspecified",   "CreationFailed", "UnsupportedComponent", "UnsupportedFunction",
      "NullPointer",  "BadParameter",  "BadSampleRate",  "BadDataLength",        "BadNumberChannels",
      "File",         "StreamParameterNotSet", "NotEnabled", "BadStreamParameter"};
  if (code > 0 || code < -13) return "Unspecified";
  return kNames[-code];
}

// ---- Apm ---------------------------------------------------------------------------

Apm::Apm(const BasicConfig& config) : config_(config) {
  webrtc::AudioProcessingBuilder builder;
  builder.SetConfig(library_config(config));
  apm_ = builder.Create().release();
  const webrtc::StreamConfig stream(static_cast<int>(kSampleRate), kChannels);
  webrtc::ProcessingConfig processing{{stream, stream, stream, stream}};
  if (int code = apm_->Initialize(processing); code != webrtc::AudioProcessing::kNoError) {
    log::get("audio")->warn("initializing audio processing failed; {}", apm_error_name(code));
  }
}

void Apm::reset() {
  const webrtc::StreamConfig stream(static_cast<int>(kSampleRate), kChannels);
  webrtc::ProcessingConfig processing{{stream, stream, stream, stream}};
  // Initialize drops all adaptive state; the applied configuration stays.
  if (int code = apm_->Initialize(processing); code != webrtc::AudioProcessing::kNoError) {
    log::get("audio")->warn("resetting audio processing failed; {}", apm_error_name(code));
  }
  ++resets_;
}

void Apm::account(const char* what, int code) {
  last_code_ = code;
  if (code == webrtc::AudioProcessing::kNoError) return;
  ++errors_;
  last_error_code_ = code;
  if (!warned_) {
    warned_ = true;
    log::get("audio")->warn("processing {} stream failed, leaving the frame as it was; {} (later failures are "
                            "only counted: dump \"errors\")",
                            what, apm_error_name(code));
  }
}

Apm::~Apm() {
  if (apm_ != nullptr) apm_->Release();
}

namespace {
// Splits one interleaved stereo frame into the two halves of `planes`.
void deinterleave(const float* in, float* planes, std::size_t frames) {
  for (std::size_t i = 0; i < frames; ++i) {
    planes[i] = in[2 * i];
    planes[frames + i] = in[2 * i + 1];
  }
}
}  // namespace

int Apm::process_capture_frame(std::span<float> frame) {
  if (frame.size() != kFrameSamples) return kBadDataLength;
  float* left = scratch_.data();
  float* right = scratch_.data() + kChannelFrames;
  deinterleave(frame.data(), scratch_.data(), kChannelFrames);
  float* channels[2] = {left, right};
  const webrtc::StreamConfig stream(static_cast<int>(kSampleRate), kChannels);
  ++capture_frames_;
  int code = apm_->ProcessStream(channels, stream, stream, channels);
  if (code != webrtc::AudioProcessing::kNoError) return code;
  float* out = frame.data();
  for (std::size_t i = 0; i < kChannelFrames; ++i) {
    out[2 * i] = left[i];
    out[2 * i + 1] = right[i];
  }
  return code;
}

int Apm::process_reverse_frame(std::span<const float> frame) {
  if (frame.size() != kFrameSamples) return kBadDataLength;
  deinterleave(frame.data(), scratch_.data(), kChannelFrames);
  const float* channels[2] = {scratch_.data(), scratch_.data() + kChannelFrames};
  const webrtc::StreamConfig stream(static_cast<int>(kSampleRate), kChannels);
  ++reverse_frames_;
  return apm_->AnalyzeReverseStream(channels, stream);
}

void Apm::process_capture(Block& block) {
  for (std::size_t half = 0; half < 2; ++half) {
    auto frame = std::span<float>(block.samples).subspan(half * kFrameSamples, kFrameSamples);
    account("capture", process_capture_frame(frame));
    bool finite = true;
    for (float x : frame) finite &= std::isfinite(x);
    if (!finite) {
      log::get("audio")->warn("audio processing produced non-finite samples; its state is reset");
      std::fill(frame.begin(), frame.end(), 0.0f);
      reset();
    }
  }
}

void Apm::process_reverse(const Block& block) {
  for (std::size_t half = 0; half < 2; ++half) {
    account("loopback",
            process_reverse_frame(std::span<const float>(block.samples).subspan(half * kFrameSamples, kFrameSamples)));
  }
}

void Apm::set_stream_delay(std::uint64_t delay_ms) {
  const int delay = delay_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
                        ? 0
                        : static_cast<int>(delay_ms);
  // The library clamps the delay to its range and reports that as a
  // warning; the value is used either way.
  apm_->set_stream_delay_ms(delay);
}

void Apm::set_config(const BasicConfig& config) {
  config_ = config;
  apm_->ApplyConfig(library_config(config));
}

// ---- the effect ----------------------------------------------------------------------

ApmEffect::ApmEffect(IngressResampler playback, const BasicConfig& config)
    : playback_(std::move(playback)),
      apm_(config),
      playback_guard_("playback samples of the Apm effect",
                      (playback_.rate() + 25) / 50 * (playback_.stereo() ? 2 : 1)) {}

std::unique_ptr<ApmEffect> ApmEffect::create(std::uint32_t playback_sample_rate, bool playback_stereo,
                                             const BasicConfig& config, std::string& error) {
  auto playback = IngressResampler::create(playback_sample_rate, playback_stereo, error);
  if (!playback) return nullptr;
  return std::unique_ptr<ApmEffect>(new ApmEffect(std::move(*playback), config));
}

void ApmEffect::update_playback(std::span<const float> samples, std::uint64_t delay_ms) {
  apm_.set_stream_delay(delay_ms);
  samples = playback_guard_.clean(samples, playback_scratch_);
  while (auto block = playback_.step(samples)) apm_.process_reverse(*block);
}

void ApmEffect::process(std::optional<Block>& block) {
  if (!block) return;
  clean_input(*block);
  apm_.process_capture(*block);
}

nlohmann::json ApmEffect::dump() const {
  const auto last = apm_.last_error_code();
  return {{"type", "apm"},
          {"sample_rate", playback_.rate()},
          {"stereo", playback_.stereo()},
          {"config", to_json(apm_.config())},
          {"cleaned_samples", to_json(cleaned_samples())},
          {"cleaned_playback_samples", to_json(playback_guard_.counts())},
          {"status", apm_.last_code() == 0 ? "ok" : "failing"},
          {"errors", apm_.errors()},
          {"resets", apm_.resets()},
          {"last_error", last ? nlohmann::json(apm_error_name(*last)) : nlohmann::json(nullptr)}};
}

}  // namespace velk::audio
