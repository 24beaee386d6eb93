// The audio processing effect: library configuration, calling protocol,
// playback path, dump, and real signal behaviour (echo cancellation with
// double talk, noise suppression levels) on synthetic rooms.
#include "audio/apm_effect.hpp"
#include "audio/pipeline.hpp"
#include "audio/resampler.hpp"

#include <modules/audio_processing/include/audio_processing.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace velk::audio {
namespace {

using LibConfig = webrtc::AudioProcessing::Config;

// A failed creation is recorded as a test failure carrying the library's message, and the returned
// pointer is then empty; rate and stereo default to 48 kHz stereo.
std::unique_ptr<ApmEffect> make_effect(const BasicConfig& config, std::uint32_t rate = 48000,
                                       bool stereo = true) {
  std::string error;
  auto effect = ApmEffect::create(rate, stereo, config, error);
  EXPECT_TRUE(effect) << error;
  return effect;
}

// Mean square of `n` samples, summed in double so that long sums lose no precision; `n` must be
// nonzero. For example, 480 samples of 0.1 give 0.01.
double power(const float* s, std::size_t n) {
  double acc = 0;
  for (std::size_t i = 0; i < n; ++i) acc += static_cast<double>(s[i]) * s[i];
  return acc / static_cast<double>(n);
}

// Converts a power ratio to decibels: 0.01 gives -20 dB and 0.25 about -6 dB. A zero ratio gives
// negative infinity.
double db(double ratio) { return 10.0 * std::log10(ratio); }

// ---- configuration ---------------------------------------------------------------------

TEST(ApmConfig, DefaultsTurnEveryStepOffButKeepTheFixedSettings) {
  // With a default BasicConfig, every processing step is expected off, every gain factor is 1, and
  // the library runs at 48 kHz with two channels on the capture, output and playback paths.
  Apm apm(BasicConfig{});
  LibConfig c = apm.library().GetConfig();
  EXPECT_TRUE(c.pipeline.multi_channel_render);
  EXPECT_TRUE(c.pipeline.multi_channel_capture);
  EXPECT_FALSE(c.pre_amplifier.enabled);
  EXPECT_EQ(c.pre_amplifier.fixed_gain_factor, 1.0f);
  EXPECT_FALSE(c.capture_level_adjustment.enabled);
  EXPECT_EQ(c.capture_level_adjustment.pre_gain_factor, 1.0f);
  EXPECT_EQ(c.capture_level_adjustment.post_gain_factor, 1.0f);
  EXPECT_FALSE(c.high_pass_filter.enabled);
  EXPECT_TRUE(c.high_pass_filter.apply_in_full_band);
  EXPECT_FALSE(c.echo_canceller.enabled);
  EXPECT_FALSE(c.echo_canceller.mobile_mode);
  EXPECT_FALSE(c.echo_canceller.enforce_high_pass_filtering);
  EXPECT_FALSE(c.noise_suppression.enabled);
  EXPECT_FALSE(c.transient_suppression.enabled);
  EXPECT_FALSE(c.gain_controller1.enabled);
  EXPECT_FALSE(c.gain_controller2.enabled);
  EXPECT_EQ(apm.library().proc_sample_rate_hz(), 48000);
  EXPECT_EQ(apm.library().num_input_channels(), 2u);
  EXPECT_EQ(apm.library().num_output_channels(), 2u);
  EXPECT_EQ(apm.library().num_reverse_channels(), 2u);
}

TEST(ApmConfig, EachFieldMapsToItsLibrarySetting) {
  // Pairs each effect-level value with the library level it is expected to become.
  struct Case {
    NoiseSuppressionLevel level;
    LibConfig::NoiseSuppression::Level expected;
  };
  for (auto [level, expected] : {Case{NoiseSuppressionLevel::Low, LibConfig::NoiseSuppression::kLow},
                                 Case{NoiseSuppressionLevel::Moderate, LibConfig::NoiseSuppression::kModerate},
                                 Case{NoiseSuppressionLevel::High, LibConfig::NoiseSuppression::kHigh},
                                 Case{NoiseSuppressionLevel::VeryHigh, LibConfig::NoiseSuppression::kVeryHigh}}) {
    // Setting only a level turns noise suppression on, while echo cancellation and the high-pass
    // filter stay off.
    BasicConfig b;
    b.noise_suppression_level = level;
    Apm apm(b);
    LibConfig c = apm.library().GetConfig();
    EXPECT_TRUE(c.noise_suppression.enabled);
    EXPECT_EQ(c.noise_suppression.level, expected) << to_string(level);
    EXPECT_FALSE(c.echo_canceller.enabled);
    EXPECT_FALSE(c.high_pass_filter.enabled);
  }

  // Switches the remaining flags on and picks gain controller V1. Mobile mode and forced high-pass
  // filtering must still stay off.
  BasicConfig b;
  b.echo_canceller_enabled = true;
  b.high_pass_filter_enabled = true;
  b.transient_suppression_enabled = true;
  b.gain_controller_version = GainControllerVersion::V1;
  Apm apm(b);
  LibConfig c = apm.library().GetConfig();
  EXPECT_TRUE(c.echo_canceller.enabled);
  EXPECT_FALSE(c.echo_canceller.mobile_mode);
  EXPECT_FALSE(c.echo_canceller.enforce_high_pass_filtering);
  EXPECT_TRUE(c.high_pass_filter.enabled);
  EXPECT_TRUE(c.transient_suppression.enabled);
  EXPECT_TRUE(c.gain_controller1.enabled);
  // V1 is expected to map to gain controller 1 in adaptive digital mode, with these fixed target,
  // compression and limiter settings.
  EXPECT_EQ(c.gain_controller1.mode, LibConfig::GainController1::kAdaptiveDigital);
  EXPECT_EQ(c.gain_controller1.target_level_dbfs, 16);
  EXPECT_EQ(c.gain_controller1.compression_gain_db, 3);
  EXPECT_TRUE(c.gain_controller1.enable_limiter);
  EXPECT_FALSE(c.gain_controller2.enabled);

  // Reconfiguring the running instance to V2 switches gain controller 1 off.
  b.gain_controller_version = GainControllerVersion::V2;
  // set_config reconfigures the live library instance, so GetConfig reflects the change right
  // away.
  apm.set_config(b);
  c = apm.library().GetConfig();
  EXPECT_FALSE(c.gain_controller1.enabled);
  EXPECT_TRUE(c.gain_controller2.enabled);
  EXPECT_TRUE(c.gain_controller2.adaptive_digital.enabled);
  EXPECT_FALSE(c.gain_controller2.input_volume_controller.enabled);
  EXPECT_EQ(c.gain_controller2.adaptive_digital.headroom_db, 5.0f);
  EXPECT_EQ(c.gain_controller2.adaptive_digital.max_gain_db, 50.0f);
  EXPECT_EQ(c.gain_controller2.adaptive_digital.initial_gain_db, 15.0f);
  EXPECT_EQ(c.gain_controller2.adaptive_digital.max_gain_change_db_per_second, 6.0f);
  EXPECT_EQ(c.gain_controller2.adaptive_digital.max_output_noise_level_dbfs, -50.0f);
  // The stored BasicConfig reads back equal to the one handed in.
  EXPECT_EQ(apm.config(), b);

  // An empty gain_controller_version switches off both gain controllers.
  b.gain_controller_version.reset();
  apm.set_config(b);
  c = apm.library().GetConfig();
  EXPECT_FALSE(c.gain_controller1.enabled);
  EXPECT_FALSE(c.gain_controller2.enabled);
}

// Names are indexed by the negated library code, from 0 down to -13.
TEST(ApmConfig, ErrorNamesFollowTheLibraryCodes) {
  const char* names[] = {"NoError",     "Unspecified",  "CreationFailed", "UnsupportedComponent",
                         "UnsupportedFunction", "NullPointer", "BadParameter", "BadSampleRate",
                         "BadDataLength", "BadNumberChannels", "File", "StreamParameterNotSet",
                         "NotEnabled",  "BadStreamParameter"};
  // For example, code -3 must map to names[3], "UnsupportedComponent".
  for (int code = 0; code <= 13; ++code) EXPECT_EQ(apm_error_name(-code), names[code]) << code;
  // The warning code shares its name with the error of the same meaning.
  EXPECT_EQ(apm_error_name(webrtc::AudioProcessing::kBadStreamParameterWarning), "BadStreamParameter");
  // Any code outside 0 to -13, such as -14 or a positive value, falls back to "Unspecified".
  EXPECT_EQ(apm_error_name(-14), "Unspecified");
  EXPECT_EQ(apm_error_name(1), "Unspecified");
}

// ---- calling protocol ------------------------------------------------------------------

TEST(ApmEffect, DefaultConfigPassesAudioThrough) {
  // With every step off, each output sample must stay within 1e-4 of its input.
  auto effect = make_effect(BasicConfig{});
  // A fixed seed makes the random blocks repeatable.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  for (int b = 0; b < 20; ++b) {
    Block in;
    for (auto& s : in.samples) s = dist(rng);
    std::optional<Block> slot = in;
    effect->process(slot);
    ASSERT_TRUE(slot);
    float worst = 0;
    for (std::size_t i = 0; i < kBlockSamples; ++i) worst = std::max(worst, std::abs(slot->samples[i] - in.samples[i]));
    EXPECT_LT(worst, 1e-4f) << "block " << b;
  }
  // 20 blocks give 40 capture frames, because each block reaches the library as two 10 ms frames.
  EXPECT_EQ(effect->apm().capture_frames(), 40u);
  // An empty slot stays empty and reaches nothing.
  std::optional<Block> none;
  effect->process(none);
  EXPECT_FALSE(none);
  // An empty slot adds no capture frame.
  EXPECT_EQ(effect->apm().capture_frames(), 40u);
}

TEST(ApmEffect, FramesOfAnotherLengthAreRefusedAndLeftAlone) {
  Apm apm(BasicConfig{});
  // 959 samples is an odd count, which cannot split into whole stereo frames, so both paths must
  // refuse it.
  std::vector<float> frame(959, 0.25f);
  EXPECT_EQ(apm.process_capture_frame(frame), webrtc::AudioProcessing::kBadDataLengthError);
  EXPECT_EQ(apm.process_reverse_frame(frame), webrtc::AudioProcessing::kBadDataLengthError);
  // A refused frame keeps every value, and neither counter moves.
  EXPECT_TRUE(std::all_of(frame.begin(), frame.end(), [](float v) { return v == 0.25f; }));
  EXPECT_EQ(apm.capture_frames() + apm.reverse_frames(), 0u);
}

TEST(ApmEffect, PlaybackIsProcessedInWholeBlocks) {
  BasicConfig config;
  config.echo_canceller_enabled = true;
  auto effect = make_effect(config, 44100, false);
  // 441 mono samples are 10 ms at 44100 Hz.
  std::vector<float> ten_ms(441, 0.1f);
  effect->update_playback(ten_ms, 20);
  // One 10 ms call is less than a 20 ms block, so nothing reaches the library yet.
  EXPECT_EQ(effect->apm().reverse_frames(), 0u);
  // The first block is complete once 20 ms plus the converter's look-ahead
  // have arrived; blocks always reach the library as two 10 ms frames.
  std::size_t calls = 1;
  // The loop is capped at 10 calls, so a playback path that never fills a block fails the checks
  // below instead of hanging.
  while (effect->apm().reverse_frames() == 0 && calls < 10) {
    effect->update_playback(ten_ms, 20);
    ++calls;
  }
  std::printf("first playback block after %zu samples at 44100 Hz\n", calls * 441);
  EXPECT_EQ(effect->apm().reverse_frames(), 2u);
  // At most 3 calls (30 ms) means the resampler's look-ahead adds less than 10 ms to the first
  // block.
  EXPECT_LE(calls, 3u);
  for (int i = 0; i < 20; ++i) {
    effect->update_playback(ten_ms, 20);
    // The count stays even after every call, so blocks are only ever delivered whole.
    EXPECT_EQ(effect->apm().reverse_frames() % 2, 0u);
  }
  // 22 more calls of 10 ms: 11 more blocks, give or take the look-ahead.
  EXPECT_NEAR(static_cast<double>(effect->apm().reverse_frames()), 22.0, 2.0);
  // A stereo playback stream at 48000 Hz: 1000 frames give one block, 920 more a second.
  auto stereo = make_effect(config, 48000, true);
  // 2000 interleaved stereo samples make 1000 frames. One 960-frame block goes out and 40 frames
  // wait, so at 48 kHz there is no look-ahead.
  std::vector<float> samples(2000, 0.1f);
  stereo->update_playback(samples, 0);
  EXPECT_EQ(stereo->apm().reverse_frames(), 2u);
  // 1840 samples are 920 frames; with the 40 left over they make exactly 960, a second block.
  stereo->update_playback(std::span<const float>(samples).first(1840), 0);
  EXPECT_EQ(stereo->apm().reverse_frames(), 4u);
}

TEST(ApmEffect, StreamDelayKeepsItsValueAndRejectsHugeDelays) {
  auto effect = make_effect(BasicConfig{});
  // An empty playback span still sets the stream delay.
  effect->update_playback({}, 120);
  EXPECT_EQ(effect->apm().library().stream_delay_ms(), 120);
  Block block;
  std::optional<Block> slot = block;
  effect->process(slot);
  // Processing a capture block leaves the delay set by update_playback unchanged.
  EXPECT_EQ(effect->apm().library().stream_delay_ms(), 120);
  // 2^31 - 1 still fits the library's int and is clamped to 500 ms. From 2^31 up, including the
  // largest uint64, the delay reads 0 instead.
  effect->update_playback({}, 2147483647ull);
  EXPECT_EQ(effect->apm().library().stream_delay_ms(), 500);  // the library's own ceiling
  effect->update_playback({}, 2147483648ull);
  EXPECT_EQ(effect->apm().library().stream_delay_ms(), 0);
  effect->update_playback({}, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(effect->apm().library().stream_delay_ms(), 0);
}

TEST(ApmEffect, DumpAndPipelineTypeChecks) {
  BasicConfig config;
  config.echo_canceller_enabled = true;
  config.noise_suppression_level = NoiseSuppressionLevel::VeryHigh;
  Pipeline pipeline;
  auto id = pipeline.insert(0, make_effect(config, 44100, false));
  ASSERT_TRUE(id);
  // Each sample counter of a fresh effect is all zero. Keys come out in alphabetical order, as
  // nlohmann::json orders object keys.
  const std::string zero_counts = R"({"blocks":0,"infinite":0,"nan":0,"out_of_range":0,"subnormal":0})";
  EXPECT_EQ(pipeline.dump().dump(),
            R"([{"cleaned_playback_samples":)" + zero_counts + R"(,"cleaned_samples":)" + zero_counts +
                R"(,"config":{"capture_level_adjustment_enabled":false,"echo_canceller_enabled":true,)"
                R"("gain_controller_version":null,"high_pass_filter_enabled":false,)"
                R"("noise_suppression_level":"VeryHigh","pre_amplifier_enabled":false,)"
                R"("transient_suppression_enabled":false,"voice_activity_detection_mode":null},)"
                R"("errors":0,"last_error":null,"resets":0,"sample_rate":44100,"status":"ok","stereo":false,)"
                R"("type":"apm"}])");

  // Inserting at index 0 moves the Apm effect to index 1, which is why dump()[1] is read below.
  auto other = pipeline.insert(0, std::make_unique<CustomEffect>(nullptr, nullptr));
  ASSERT_TRUE(other);
  // update_effect_as checks the effect's real type and refuses a mismatch with an error instead of
  // calling the callback.
  auto wrong = pipeline.update_effect_as<ApmEffect>(*other, [](ApmEffect&) -> PipelineResult<void> { return {}; });
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "effect is not of type Apm");

  // v2 leaves every other field at its default, and the dump shows echo cancellation and noise
  // suppression off: set_config replaces the whole configuration.
  BasicConfig v2;
  v2.gain_controller_version = GainControllerVersion::V2;
  ASSERT_TRUE(pipeline.update_effect_as<ApmEffect>(*id, [&](ApmEffect& e) -> PipelineResult<void> {
    e.set_config(v2);
    return {};
  }));
  auto dumped = pipeline.dump()[1]["config"];
  EXPECT_EQ(dumped["gain_controller_version"], "V2");
  EXPECT_TRUE(dumped["noise_suppression_level"].is_null());
  EXPECT_EQ(dumped["echo_canceller_enabled"], false);
}

// ---- signal behaviour ------------------------------------------------------------------

// Mono speech from espeak-ng (16-bit WAV), or nothing when it is not installed.
struct Speech {
  // Samples are scaled to [-1, 1).
  std::vector<float> samples;
  // Taken from the WAV fmt chunk; 0 means none was found.
  std::uint32_t rate = 0;
};

// Has espeak-ng write a WAV to a temporary file, reads it back, deletes it, then walks the RIFF
// chunks. Returns nullopt if the temporary file, the command or the parse fails.
std::optional<Speech> speak(const std::string& args, const std::string& text) {
  char path[] = "/tmp/velk_apm_speech_XXXXXX";
  // mkstemp fills in the XXXXXX and creates the file. The descriptor is closed at once because
  // espeak-ng opens the file by its path.
  int fd = mkstemp(path);
  if (fd < 0) return std::nullopt;
  close(fd);
  // The text goes inside double quotes on a shell command line, and every output of the tool is
  // discarded.
  std::string cmd = "espeak-ng -w " + std::string(path) + " " + args + " \"" + text + "\" >/dev/null 2>&1";
  int rc = std::system(cmd.c_str());
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path);
  // 44 bytes is the size of the smallest canonical WAV header.
  if (rc != 0 || raw.size() < 44) return std::nullopt;
  // Reads a little-endian 32-bit value at byte offset `at`.
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(raw[at] | raw[at + 1] << 8 | raw[at + 2] << 16 | raw[at + 3] << 24);
  };
  Speech out;
  // Chunks begin after the 12-byte RIFF header. Each has a 4-byte id and a 4-byte size before its
  // body.
  for (std::size_t at = 12; at + 8 <= raw.size();) {
    std::uint32_t size = u32(at + 4);
    std::string id(raw.begin() + at, raw.begin() + at + 4);
    // The sample rate sits 4 bytes into the fmt body.
    if (id == "fmt ") out.rate = u32(at + 12);
    if (id == "data") {
      // The data size is clamped to the bytes actually present and halved for 16-bit samples. The
      // speech is taken as mono.
      std::size_t n = std::min<std::size_t>(size, raw.size() - at - 8) / 2;
      for (std::size_t i = 0; i < n; ++i) {
        // A little-endian int16; dividing by 32768 maps -32768 to exactly -1.
        auto v = static_cast<std::int16_t>(raw[at + 8 + 2 * i] | raw[at + 9 + 2 * i] << 8);
        out.samples.push_back(v / 32768.0f);
      }
      break;
    }
    // Odd-sized chunks carry one pad byte: a size of 5 puts the next chunk 14 bytes further on.
    at += 8 + size + (size & 1);
  }
  if (out.rate == 0 || out.samples.empty()) return std::nullopt;
  return out;
}

// Resamples mono speech to 48000 Hz with the pipeline's own resampler (left
// channel of the blocks, undoing the mono spread gain).
std::vector<float> to_48k(const Speech& speech) {
  std::string error;
  // The resampler is created mono, so its blocks hold the signal spread onto both channels.
  auto r = IngressResampler::create(speech.rate, false, error);
  std::vector<float> out;
  std::span<const float> input(speech.samples);
  // Only whole blocks come out, so a tail shorter than a block is dropped.
  while (auto block = r->step(input)) {
    for (std::size_t i = 0; i < kBlockFrames; ++i) out.push_back(block->samples[2 * i] / kMonoToStereoGain);
  }
  return out;
}

// Scales so that the largest magnitude becomes `peak`. An all-zero signal is left as it is.
void normalise_peak(std::vector<float>& s, float peak) {
  float m = 0;
  for (float v : s) m = std::max(m, std::abs(v));
  if (m > 0)
    for (float& v : s) v *= peak / m;
}

TEST(ApmSignal, EchoIsCancelledAndNearEndSpeechSurvivesDoubleTalk) {
  auto far_speech = speak("-s 170",
                          "Good morning everyone, thanks for joining the call today. "
                          "We have three topics on the agenda, so let us begin with the first one right away. "
                          "The new release went out on Tuesday and the numbers look very promising so far.");
  auto near_speech = speak("-v en-us+f3 -p 70 -s 160", "Sorry to interrupt, could you repeat the last number please?");
  // Skipped, not failed, on machines without espeak-ng.
  if (!far_speech || !near_speech) GTEST_SKIP() << "espeak-ng is not available";
  normalise_peak(far_speech->samples, 0.5f);

  // The playback stream as the application would feed it (speech rate, mono,
  // 20 ms per call) and the same stream at 48000 Hz for the echo path.
  const std::uint32_t rate = far_speech->rate;
  // 20 ms of speech-rate samples per call: 441 at 22050 Hz.
  const std::size_t chunk = rate / 50;
  const std::vector<float> far48 = to_48k(*far_speech);
  std::vector<float> near48 = to_48k(*near_speech);
  normalise_peak(near48, 0.3f);

  // Echo path: 40 ms bulk delay, then a 30 ms exponentially decaying random
  // impulse response (about -6 dB of echo return loss); near-end noise at -60 dBFS.
  const std::size_t delay = 1920;
  std::vector<float> ir(1440);
  std::mt19937 rng(3);
  std::normal_distribution<float> gauss(0.f, 1.f);
  for (std::size_t k = 0; k < ir.size(); ++k) ir[k] = gauss(rng) * std::exp(-static_cast<float>(k) / 240.f);
  // A strong direct tap, so the first tap dominates the path.
  ir[0] = 2.0f;
  const double ir_energy = std::inner_product(ir.begin(), ir.end(), ir.begin(), 0.0);
  // Rescales to a total energy of 0.25, which is 10·log10(0.25) ≈ -6 dB.
  for (float& h : ir) h *= static_cast<float>(std::sqrt(0.25 / ir_energy));

  // Only whole blocks are simulated; the far end's tail is cut off.
  const std::size_t blocks = far48.size() / kBlockFrames;
  const std::size_t total = blocks * kBlockFrames;
  std::vector<float> echo(total, 0.f);
  for (std::size_t t = delay; t < total; ++t) {
    // Near the start, fewer taps are used so the convolution never reads before far48[0]. At t =
    // delay, only ir[0] applies.
    const std::size_t taps = std::min(ir.size(), t - delay + 1);
    const float* x = far48.data() + (t - delay);
    float acc = 0;
    for (std::size_t k = 0; k < taps; ++k) acc += ir[k] * x[-static_cast<std::ptrdiff_t>(k)];
    echo[t] = acc;
  }
  // Near-end speech starts 1.2 s before the far end ends: double talk.
  const std::size_t near_start = total - std::min(total, near48.size() + 48000 * 12 / 10);
  std::vector<float> near(total, 0.f);
  for (std::size_t i = 0; i < near48.size() && near_start + i < total; ++i) near[near_start + i] = near48[i];
  std::vector<float> noise(total);
  // A standard deviation of 1e-3 is -60 dBFS.
  for (float& n : noise) n = 1e-3f * gauss(rng);

  BasicConfig config;
  config.echo_canceller_enabled = true;
  auto effect = make_effect(config, rate, false);
  // A twin effect gets its configuration handed over again mid-way: the
  // running instance must keep its adaptive state, so the outputs stay equal.
  auto twin = make_effect(config, rate, false);
  const std::size_t reconfigure_at = 150;  // block index (3 s)
  std::vector<float> out(total);
  float twin_diff = 0;
  std::size_t fed = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    // Clamped so that once the speech runs out an empty span is fed, which does not read past the
    // end.
    const std::size_t n = std::min(chunk, far_speech->samples.size() - fed);
    const auto played = std::span<const float>(far_speech->samples).subspan(fed, n);
    // The reported 40 ms matches the simulated bulk delay.
    effect->update_playback(played, 40);
    twin->update_playback(played, 40);
    fed += n;
    // The twin is handed the same configuration it already has.
    if (b == reconfigure_at) twin->set_config(config);
    Block block;
    for (std::size_t i = 0; i < kBlockFrames; ++i) {
      const std::size_t t = b * kBlockFrames + i;
      const float mic = echo[t] + near[t] + noise[t];
      // The mono microphone signal is written to both channels.
      block.samples[2 * i] = block.samples[2 * i + 1] = mic;
    }
    // Copied before `block` is moved into the other slot.
    std::optional<Block> twin_slot = block;
    std::optional<Block> slot = std::move(block);
    effect->process(slot);
    twin->process(twin_slot);
    for (std::size_t i = 0; i < kBlockSamples; ++i)
      twin_diff = std::max(twin_diff, std::abs(slot->samples[i] - twin_slot->samples[i]));
    for (std::size_t i = 0; i < kBlockFrames; ++i) out[b * kBlockFrames + i] = slot->samples[2 * i];
  }
  // Exact equality: a repeated configuration must leave the adaptive state untouched.
  EXPECT_EQ(twin_diff, 0.0f);

  // ERLE over 10 ms frames with audible echo and no near-end speech, from
  // `from` to the start of the near-end speech.
  auto erle = [&](std::size_t from, std::size_t to) {
    double in_p = 0, out_p = 0;
    for (std::size_t f = from; f + 480 <= to; f += 480) {
      const double e = power(echo.data() + f, 480);
      if (e < 1e-5) continue;  // below -50 dBFS
      in_p += power(echo.data() + f, 480) + power(noise.data() + f, 480);
      out_p += power(out.data() + f, 480);
    }
    return db(in_p / out_p);
  };
  const double erle_converged = erle(3 * 48000, near_start);
  // Only printed; the echo canceller is still adapting then.
  const double erle_first_second = erle(0, 48000);

  // Double talk: the near-end speech in the output, as the correlation of
  // the output with it and the level kept, over frames where it is active
  // while the far end still talks.
  // The echo canceller delays its output by a few milliseconds: the best lag
  // up to 15 ms is used.
  double correlation = -1, nn = 0, oo = 0;
  std::size_t best_lag = 0;
  // Lag 720 is 15 ms at 48 kHz. Frames start 0.5 s into the near-end speech and must have near-end
  // power of at least 1e-4 (-40 dBFS).
  for (std::size_t lag = 0; lag <= 720; ++lag) {
    double n2 = 0, o2 = 0, no = 0;
    for (std::size_t f = near_start + 48000 / 2; f + 480 + lag <= total; f += 480) {
      if (power(near.data() + f, 480) < 1e-4) continue;  // near end quieter than -40 dBFS
      for (std::size_t i = f; i < f + 480; ++i) {
        n2 += static_cast<double>(near[i]) * near[i];
        o2 += static_cast<double>(out[i + lag]) * out[i + lag];
        no += static_cast<double>(near[i]) * out[i + lag];
      }
    }
    // Normalised cross-correlation. The best lag's energies are kept for the level measure.
    if (no / std::sqrt(n2 * o2) > correlation) {
      correlation = no / std::sqrt(n2 * o2);
      best_lag = lag;
      nn = n2;
      oo = o2;
    }
  }
  // Output energy relative to near-end energy at the best lag; residual echo and noise are counted
  // in too.
  const double near_kept_db = db(oo / nn);
  std::printf("audio: %.2f s far end, %.2f s near end; ERLE first second %.1f dB, "
              "converged (from 3 s) %.1f dB; double talk: near-end correlation %.3f at lag %zu, level %.1f dB\n",
              total / 48000.0, near48.size() / 48000.0, erle_first_second, erle_converged,
              correlation, best_lag, near_kept_db);
  EXPECT_GE(erle_converged, 25.0);
  EXPECT_GT(correlation, 0.8);
  EXPECT_GT(near_kept_db, -6.0);
}

TEST(ApmSignal, NoiseSuppressionLowersAStationaryFloorInLevelOrder) {
  // 3 s of stationary noise (white plus a low hum) at about -30 dBFS; the
  // floor is measured over the last second.
  const std::size_t blocks = 150;
  std::vector<float> noise(blocks * kBlockFrames);
  std::mt19937 rng(11);
  std::normal_distribution<float> gauss(0.f, 0.03f);
  for (std::size_t i = 0; i < noise.size(); ++i)
    noise[i] = gauss(rng) + 0.01f * std::sin(2.0f * 3.14159265f * 120.f * static_cast<float>(i) / 48000.f);
  // 50 blocks are the last second.
  const std::size_t tail = 50 * kBlockFrames;
  const double in_p = power(noise.data() + noise.size() - tail, tail);

  std::vector<double> floors;
  std::string line = "noise floor change:";
  for (auto level : {NoiseSuppressionLevel::Low, NoiseSuppressionLevel::Moderate, NoiseSuppressionLevel::High,
                     NoiseSuppressionLevel::VeryHigh}) {
    // Every other setting stays at its default, so noise suppression is the only step on.
    auto effect = make_effect(BasicConfig{.noise_suppression_level = level});
    double out_p = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
      Block block;
      for (std::size_t i = 0; i < kBlockFrames; ++i)
        block.samples[2 * i] = block.samples[2 * i + 1] = noise[b * kBlockFrames + i];
      std::optional<Block> slot = std::move(block);
      effect->process(slot);
      // Both channels carry the same samples, so the stereo block's power compares directly with
      // the mono input power.
      if (b >= blocks - 50) out_p += power(slot->samples.data(), kBlockSamples) / 50.0;
    }
    floors.push_back(db(out_p / in_p));
    line += " " + std::string(to_string(level)) + " " + std::to_string(floors.back()) + " dB";
  }
  std::printf("%s\n", line.c_str());
  // Low must cut the floor by more than 3 dB, and each stronger level by at least 1 dB more than
  // the one before.
  EXPECT_LT(floors[0], -3.0);
  for (std::size_t i = 1; i < floors.size(); ++i) EXPECT_LT(floors[i], floors[i - 1] - 1.0) << i;
}

}  // namespace
}  // namespace velk::audio
