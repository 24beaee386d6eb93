// Opus wrappers: the encoder with its stream counters, and the decoder.
// Both work at 48000 Hz on 20 ms stereo blocks. The encoder codes one channel
// (the mid of the block) for mono sources and two for stereo ones; the decoder
// always decodes to two channels, which takes either kind of packet.
#pragma once

#include "audio/block.hpp"
#include "util/result.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

struct OpusEncoder;
struct OpusDecoder;

namespace velk::audio {

// The Opus library's text for an error code.
std::string opus_error_text(int code);

// "Auto", "Narrowband", ... "Fullband" (null for an unknown value).
nlohmann::json opus_bandwidth_name(int bandwidth);

struct OpusEncoderDeleter {
  void operator()(OpusEncoder* e) const noexcept;
};
struct OpusDecoderDeleter {
  void operator()(OpusDecoder* d) const noexcept;
};

struct EncodedPacket {
  std::span<const std::uint8_t> payload;  // into the encoder's output buffer
  std::uint32_t ssrc_id = 0;
  std::uint32_t sequence_number = 0;
  std::uint32_t time_point = 0;
  bool is_end_of_spurt = false;
};

class AudioEncoder {
 public:
  static constexpr std::size_t kMaxPacket = 1270;

  // Creates the Opus encoder for 1 (mono source) or 2 channels and applies its
  // settings in order; an Opus error aborts creation with the library's error text.
  // Voice (`application_voip`) is coded wideband: see configure_opus_encoder.
  static Result<AudioEncoder, std::string> create(bool application_voip, std::uint32_t bitrate,
                                                  std::uint32_t packet_loss_perc, int channels = 2);

  // Encodes the 1920 samples of `block` as the packet with the current counters;
  // a one-channel encoder codes the mid (L + R) / 2 of the block.
  Result<EncodedPacket, std::string> encode(Block& block, bool is_end_of_spurt);

  // The loss rate (0..=100 %) Opus tunes its in-band FEC for.
  Result<void, std::string> set_packet_loss_perc(std::uint32_t perc);
  std::uint32_t packet_loss_perc() const noexcept { return packet_loss_perc_; }
  // The constant bitrate Opus codes at.
  Result<void, std::string> set_bitrate(std::uint32_t bitrate);
  std::uint32_t bitrate() const noexcept { return bitrate_; }
  int channels() const noexcept { return channels_; }

  void advance_time_point() noexcept { time_point_ += kTimePointsPerBlock; }
  std::uint32_t ssrc_id() const noexcept { return ssrc_id_; }
  std::uint32_t time_point() const noexcept { return time_point_; }
  std::uint32_t sequence_number() const noexcept { return sequence_number_; }
  bool is_silent() const noexcept { return is_silent_; }
  void set_silent(bool silent) noexcept { is_silent_ = silent; }

  // The settings read back from the Opus encoder.
  nlohmann::json dump_opus() const;

  OpusEncoder* raw() noexcept { return encoder_.get(); }

 private:
  AudioEncoder() = default;
  std::unique_ptr<OpusEncoder, OpusEncoderDeleter> encoder_;
  std::uint32_t ssrc_id_ = 0;
  std::uint32_t time_point_ = 0;
  std::uint32_t sequence_number_ = 0;
  std::unique_ptr<std::array<std::uint8_t, kMaxPacket>> output_;
  std::unique_ptr<std::array<float, kBlockFrames>> mono_;  // one-channel encoders only
  std::uint32_t packet_loss_perc_ = 0;
  std::uint32_t bitrate_ = 0;
  int channels_ = 2;
  bool is_silent_ = true;
};

// Applies the settings every encoder of ours uses, in order: in-band FEC (2, "on
// without forcing SILK", where the library knows it, else 1), constant bitrate,
// the expected loss, the bitrate, the signal type and, for voice, a wideband
// ceiling (SILK carries the in-band FEC; hybrid and CELT frames above it spend
// the budget on 8-20 kHz, which FEC does not protect). Benchmarks apply the same
// settings to raw libopus encoders as their baseline.
int configure_opus_encoder(OpusEncoder* encoder, bool application_voip, std::uint32_t bitrate,
                           std::uint32_t packet_loss_perc);

// The decoder complexity that turns on the library's neural packet-loss
// concealment where it was built in (libopus 1.5 and later; Debian 13's build
// has it). Lower than the level that also enhances received frames, so packets
// decode exactly as at the library's default. Older libraries refuse the request,
// which changes nothing.
inline constexpr int kDecoderComplexity = 5;

// Applies kDecoderComplexity; returns whether the library took it.
bool configure_opus_decoder(OpusDecoder* decoder);

class OpusFrameDecoder {
 public:
  // A two-channel decoder with configure_opus_decoder applied.
  static Result<OpusFrameDecoder, std::string> create();

  // Decodes 960 frames into the 1920 samples of `out`. An empty `packet` runs
  // loss concealment. Returns the library's error text on failure.
  Result<void, std::string> decode(std::span<const std::uint8_t> packet, bool fec, float* out);

  nlohmann::json dump_opus() const;

  OpusDecoder* raw() noexcept { return decoder_.get(); }

 private:
  OpusFrameDecoder() = default;
  std::unique_ptr<OpusDecoder, OpusDecoderDeleter> decoder_;
};

}  // namespace velk::audio
