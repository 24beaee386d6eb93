// Sample-rate and layout conversion between the caller's PCM and the internal
// 48000 Hz stereo blocks, on libsamplerate (SRC_SINC_MEDIUM_QUALITY) or as a
// plain copy when the caller's rate is 48000 Hz.
#pragma once

#include "audio/block.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

struct SRC_STATE_tag;

namespace velk::audio {

namespace detail {
struct SrcDeleter {
  void operator()(SRC_STATE_tag* state) const noexcept;
};
using SrcPtr = std::unique_ptr<SRC_STATE_tag, SrcDeleter>;

// Creates a converter for `channels` channels, or returns the library's error text.
SrcPtr make_converter(int channels, std::string& error);
}  // namespace detail

// Mono input is mixed up to stereo at this gain per channel.
inline constexpr float kMonoToStereoGain = 0.70710677f;
// Stereo output is mixed down to mono at this gain per channel, then halved.
inline constexpr float kStereoToMonoGain = 1.4142135f;

// Converts caller input (any rate, mono or interleaved stereo) into blocks.
class IngressResampler {
 public:
  // Fails (returning nullopt and setting `error`) only when libsamplerate
  // cannot create a converter, which ordinary input cannot cause.
  static std::optional<IngressResampler> create(std::uint32_t rate, bool stereo, std::string& error);

  // Consumes input from the front of `input` and returns a block once one is
  // full; returns nothing once all input is consumed and the converter holds
  // nothing more (it may keep input beyond the room of one block inside, which
  // later calls return first). Stereo input is taken in
  // whole frames: a trailing odd sample is dropped. A conversion error drops
  // the rest of the input.
  std::optional<Block> step(std::span<const float>& input);

  std::uint32_t rate() const noexcept { return rate_; }
  bool stereo() const noexcept { return stereo_; }

 private:
  IngressResampler() = default;
  std::size_t start_fill() const noexcept { return stereo_ ? 0 : kBlockFrames; }

  Block block_;
  std::size_t fill_ = 0;
  detail::SrcPtr converter_;  // null in pass-through
  std::size_t channels_ = 2;
  double ratio_ = 1.0;
  std::uint32_t rate_ = kSampleRate;
  bool stereo_ = true;
};

// Converts blocks into caller output (any rate, mono or interleaved stereo),
// keeping the part of a block that did not fit for the next call.
class EgressResampler {
 public:
  static std::optional<EgressResampler> create(std::uint32_t rate, bool stereo, std::string& error);

  // Fills all of `out`, taking blocks from `next_block` as needed. `next_block`
  // returns a block or throws; the result is the AND of the silent flags of
  // every block that contributed (true when nothing was needed). A stereo
  // `out` of odd length gets a zero last sample. Returns nullopt with `error`
  // set on a conversion error.
  template <class NextBlock>
  std::optional<bool> pop(std::span<float> out, NextBlock&& next_block, std::string& error);

  std::uint32_t rate() const noexcept { return rate_; }
  bool stereo() const noexcept { return stereo_; }
  // Samples of the last block not yet handed out.
  std::size_t remainder() const noexcept { return total_ - consumed_; }

 private:
  EgressResampler() = default;
  // Moves samples from the remainder into out[filled..usable]; false on error.
  bool drain(std::span<float> out, std::size_t usable, std::size_t& filled, std::string& error);
  void take_block(Block& block);

  detail::SrcPtr converter_;
  std::size_t channels_ = 2;
  double ratio_ = 1.0;
  std::uint32_t rate_ = kSampleRate;
  bool stereo_ = true;
  std::optional<Block> rem_;
  std::size_t consumed_ = 0;
  std::size_t total_ = 0;
  bool last_silent_ = true;
};

template <class NextBlock>
std::optional<bool> EgressResampler::pop(std::span<float> out, NextBlock&& next_block, std::string& error) {
  // Only whole frames are produced.
  std::size_t usable = out.size() - out.size() % channels_;
  for (std::size_t i = usable; i < out.size(); ++i) out[i] = 0.0f;
  std::size_t filled = 0;
  bool silent = true;
  if (remainder() > 0) {
    silent = last_silent_;
    if (!drain(out, usable, filled, error)) return std::nullopt;
    if (filled == usable) return last_silent_;
  }
  while (filled < usable) {
    Block block = next_block();
    last_silent_ = block.silent;
    silent = silent && block.silent;
    take_block(block);
    if (!drain(out, usable, filled, error)) return std::nullopt;
  }
  return silent;
}

}  // namespace velk::audio
