// Opus wrappers: the encoder with its stream counters, and the decoder.
// Both work at 48000 Hz with two channels on 20 ms blocks.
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

  // Creates the Opus encoder and applies its settings in order; an Opus error
  // aborts creation with the library's error text.
  static Result<AudioEncoder, std::string> create(bool application_voip, std::uint32_t bitrate,
                                                  std::uint32_t packet_loss_perc);

  // Encodes the 1920 samples of `block` as the packet with the current counters.
  Result<EncodedPacket, std::string> encode(Block& block, bool is_end_of_spurt);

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
  bool is_silent_ = true;
};

class OpusFrameDecoder {
 public:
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
