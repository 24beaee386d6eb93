// The audio processing effect: the WebRTC audio processing module (AEC3 echo
// canceller, high-pass filter, transient suppression, noise suppression and
// automatic gain control) on the blocks of a pipeline. Capture audio runs
// through the library in two 10 ms halves per block; the audio the
// application plays back reaches the echo canceller through update_playback,
// converted to 48000 Hz stereo by the effect's own ingress resampler.
#pragma once

#include "audio/block.hpp"
#include "audio/effect.hpp"
#include "audio/resampler.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace webrtc {
class AudioProcessing;
}

namespace velk::audio {

enum class NoiseSuppressionLevel : std::uint8_t { Low = 1, Moderate = 2, High = 3, VeryHigh = 4 };
enum class GainControllerVersion : std::uint8_t { V1 = 1, V2 = 2 };

// "Low", "Moderate", "High", "VeryHigh" / "V1", "V2".
std::string_view to_string(NoiseSuppressionLevel level) noexcept;
std::string_view to_string(GainControllerVersion version) noexcept;

// What the effect holds and reports in its dump under "config". The
// library's own voice activity detector is never used, so its mode is always
// absent and not represented here.
struct BasicConfig {
  bool echo_canceller_enabled = false;
  bool high_pass_filter_enabled = false;
  bool transient_suppression_enabled = false;
  std::optional<NoiseSuppressionLevel> noise_suppression_level;
  std::optional<GainControllerVersion> gain_controller_version;
  bool pre_amplifier_enabled = false;
  bool capture_level_adjustment_enabled = false;

  bool operator==(const BasicConfig&) const = default;
};

// The object reported under "config" in the dump; absent options are null.
nlohmann::json to_json(const BasicConfig& config);

// Names of the library's return codes: 0 "NoError", -1 "Unspecified", ...,
// -13 "BadStreamParameter"; any other code is "Unspecified".
std::string_view apm_error_name(int code) noexcept;

// The library instance with its calling protocol: 48000 Hz, 2 channels,
// 10 ms frames of 960 interleaved samples.
class Apm {
 public:
  static constexpr std::size_t kFrameSamples = 960;  // 10 ms, interleaved stereo
  static constexpr std::size_t kChannelFrames = kFrameSamples / kChannels;  // 480

  explicit Apm(const BasicConfig& config);
  ~Apm();
  Apm(const Apm&) = delete;
  Apm& operator=(const Apm&) = delete;

  // Processes one block as two 10 ms capture frames, in place. A half the
  // library refuses is left as it was and counted (the first one logs a
  // warning). A half that comes out with non-finite samples (which clean
  // input never causes) is silenced and the library's state is reset at
  // once, keeping the configuration; counted as a reset.
  void process_capture(Block& block);
  // Analyses one block of playback audio as two 10 ms render frames.
  void process_reverse(const Block& block);
  // One 10 ms frame of 960 interleaved samples; returns the library's code
  // (frames of another length are refused as BadDataLength, -8).
  int process_capture_frame(std::span<float> frame);
  int process_reverse_frame(std::span<const float> frame);

  // Delay between playback and capture; values above INT32_MAX are sent as 0.
  void set_stream_delay(std::uint64_t delay_ms);
  // Hands the derived configuration to the running instance; adaptive state
  // (echo path, noise estimate, gain) is kept.
  void set_config(const BasicConfig& config);
  const BasicConfig& config() const noexcept { return config_; }

  // Counters of 10 ms frames handed to the library (tests and diagnostics).
  std::uint64_t capture_frames() const noexcept { return capture_frames_; }
  std::uint64_t reverse_frames() const noexcept { return reverse_frames_; }
  // Frames the library refused (capture and playback), resets done, the code
  // of the latest frame (0 when it passed) and that of the latest refusal.
  std::uint64_t errors() const noexcept { return errors_; }
  std::uint64_t resets() const noexcept { return resets_; }
  int last_code() const noexcept { return last_code_; }
  std::optional<int> last_error_code() const noexcept { return last_error_code_; }
  // Clears every adaptive state (echo path, noise estimate, gain) as at creation.
  void reset();

  webrtc::AudioProcessing& library() noexcept { return *apm_; }

 private:
  BasicConfig config_;
  webrtc::AudioProcessing* apm_;  // one reference held, released in the destructor
  // Deinterleaving scratch: two channels of 480 samples (3840 bytes).
  alignas(64) std::array<float, kFrameSamples> scratch_{};
  std::uint64_t capture_frames_ = 0;
  std::uint64_t reverse_frames_ = 0;
  std::uint64_t errors_ = 0;
  std::uint64_t resets_ = 0;
  int last_code_ = 0;
  std::optional<int> last_error_code_;
  bool warned_ = false;

  void account(const char* what, int code);
};

// The pipeline effect: the library instance plus the resampler of the
// playback stream, whose rate and layout are fixed for the effect's life.
class ApmEffect final : public Effect {
 public:
  static constexpr EffectType kType = EffectType::Apm;

  // Fails (nullopt, `error` set) only when no playback resampler can be made.
  static std::unique_ptr<ApmEffect> create(std::uint32_t playback_sample_rate, bool playback_stereo,
                                           const BasicConfig& config, std::string& error);

  // Sets the stream delay, then feeds interleaved playback samples (in the
  // rate and layout given at creation); every complete block reaches the
  // echo canceller, the rest waits for the next call. Samples are cleaned
  // first (audio/samples.hpp) and counted under "cleaned_playback_samples".
  void update_playback(std::span<const float> samples, std::uint64_t delay_ms);
  void set_config(const BasicConfig& config) { apm_.set_config(config); }
  const BasicConfig& config() const noexcept { return apm_.config(); }

  Apm& apm() noexcept { return apm_; }
  std::uint32_t playback_sample_rate() const noexcept { return playback_.rate(); }
  bool playback_stereo() const noexcept { return playback_.stereo(); }

  EffectType type() const noexcept override { return kType; }
  // Processes a present block in place as the capture stream.
  void process(std::optional<Block>& block) override;
  // {"cleaned_playback_samples", "cleaned_samples", "config", "errors",
  //  "last_error", "resets", "sample_rate", "status", "stereo", "type": "apm"}
  // "status" is "ok", or "failing" while the library refuses frames.
  nlohmann::json dump() const override;

 private:
  ApmEffect(IngressResampler playback, const BasicConfig& config);

  IngressResampler playback_;
  Apm apm_;
  SampleGuard playback_guard_;
  std::vector<float> playback_scratch_;
};

}  // namespace velk::audio
