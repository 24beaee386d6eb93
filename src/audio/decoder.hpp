// The decoder of one remote peer: voice datagrams -> jitter buffer -> Opus
// (with in-band FEC and loss concealment) -> playback-side effect pipeline ->
// the caller's sample rate and layout.
#pragma once

#include "audio/block.hpp"
#include "audio/jitter.hpp"
#include "audio/opus.hpp"
#include "audio/pipeline.hpp"
#include "audio/resampler.hpp"
#include "protocol/datagram.hpp"
#include "util/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velk::audio {

class DecoderError {
 public:
  enum class Kind { Opus, Decode };

  static DecoderError opus(std::string text) { return {Kind::Opus, std::move(text)}; }
  // "failed to decode packet; {detail}"
  static DecoderError decode(const std::string& detail) { return {Kind::Decode, "failed to decode packet; " + detail}; }

  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }

 private:
  DecoderError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
  Kind kind_;
  std::string message_;
};

inline const std::string& to_string(const DecoderError& e) { return e.message(); }

// The jitter buffer and the Opus decoder: one 48 kHz stereo block per pop.
class AudioDecoder {
 public:
  static Result<AudioDecoder, std::string> create(std::optional<std::string> jitter_log_directory);

  void push(JitterEntry entry) { jitter_.push(std::move(entry)); }
  // The next 20 ms block (silent when the jitter buffer has nothing to play),
  // or the Opus library's error text.
  Result<Block, std::string> pop();

  const JitterBuffer& jitter() const noexcept { return jitter_; }
  // Received packets whose payload Opus could not decode; each was concealed as a lost one.
  std::uint64_t undecodable_packets() const noexcept { return undecodable_; }
  nlohmann::json dump() const;

 private:
  AudioDecoder(OpusFrameDecoder opus, JitterBuffer jitter) : opus_(std::move(opus)), jitter_(std::move(jitter)) {}
  // Decodes `packet` into `out`; a packet Opus rejects is counted and concealed like a lost one.
  Result<void, std::string> decode_or_conceal(std::span<const std::uint8_t> packet, bool fec, float* out);
  OpusFrameDecoder opus_;
  std::uint64_t undecodable_ = 0;
  JitterBuffer jitter_;
  std::vector<float> scratch_ = std::vector<float>(kBlockSamples);
};

class Decoder {
 public:
  // A pipeline that holds blocks back is asked this many times in a row per block wanted.
  static constexpr int kMaxPipelineAttempts = 100;

  // The jitter trace directory comes from VELK_JITTER_LOG when set.
  static Result<Decoder, DecoderError> create(std::uint32_t sample_rate, bool stereo);
  static Result<Decoder, DecoderError> create(std::uint32_t sample_rate, bool stereo,
                                              std::optional<std::string> jitter_log_directory);

  // Takes one datagram (prefix byte included); returns whether the sender's
  // channel positions changed. A failed push changes nothing.
  Result<bool, DecoderError> push(std::span<const std::uint8_t> datagram);

  // Fills all of `out` and returns whether every contributing block was silent.
  Result<bool, DecoderError> pop(std::span<float> out);

  std::uint64_t active_channels() const noexcept;
  nlohmann::json dump() const;

  std::uint32_t sample_rate() const noexcept { return egress_->rate(); }
  bool stereo() const noexcept { return egress_->stereo(); }
  std::uint32_t peer_id() const noexcept { return peer_id_; }
  std::uint32_t ssrc_id() const noexcept { return ssrc_id_; }
  const protocol::PositionList& positions() const noexcept { return positions_; }
  bool is_silent() const noexcept { return !audio_->jitter().in_spurt(); }
  const std::shared_ptr<Pipeline>& pipeline() const noexcept { return pipeline_; }
  const JitterBuffer& jitter() const noexcept { return audio_->jitter(); }

 private:
  Decoder(EgressResampler egress, AudioDecoder audio) : egress_(std::move(egress)), audio_(std::move(audio)) {}

  std::optional<EgressResampler> egress_;
  std::optional<AudioDecoder> audio_;
  std::shared_ptr<Pipeline> pipeline_ = std::make_shared<Pipeline>();
  std::uint32_t peer_id_ = 0;
  std::uint32_t ssrc_id_ = 0;
  protocol::PositionList positions_;
};

}  // namespace velk::audio
