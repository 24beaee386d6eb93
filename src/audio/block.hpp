// One 20 ms unit of audio: 960 stereo frames at 48000 Hz, interleaved L/R.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velk::audio {

inline constexpr std::uint32_t kSampleRate = 48000;
// The application's sample rates: at most 256 times below or above the internal rate.
inline constexpr std::uint32_t kMinSampleRate = (kSampleRate + 255) / 256;  // 188 Hz
inline constexpr std::uint32_t kMaxSampleRate = kSampleRate * 256;
inline constexpr std::size_t kChannels = 2;
inline constexpr std::size_t kBlockFrames = 960;
inline constexpr std::size_t kBlockSamples = kBlockFrames * kChannels;  // 1920
// Media clock units per block (a 90 kHz clock).
inline constexpr std::uint32_t kTimePointsPerBlock = 1800;

struct Block {
  // Wall-clock stamps (seconds since the Unix epoch); diagnostics only.
  std::vector<double> qos;
  // 1920 interleaved samples, zero-filled at creation.
  std::vector<float> samples;
  // The block carries no voice.
  bool silent = false;

  // Allocates the zeroed samples and stamps the block once.
  Block();

  // Appends the current wall-clock time to `qos`.
  void add_qos_timestamp();

  float* data() noexcept { return samples.data(); }
  const float* data() const noexcept { return samples.data(); }
};

}  // namespace velk::audio
