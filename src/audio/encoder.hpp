// The encoder: caller PCM -> 48 kHz stereo blocks -> capture-side effect
// pipeline -> Opus -> voice datagrams (a zero prefix byte, then the room
// datagram with the sender's peer id and channel positions).
#pragma once

#include "audio/block.hpp"
#include "audio/opus.hpp"
#include "audio/pipeline.hpp"
#include "audio/resampler.hpp"
#include "audio/samples.hpp"
#include "protocol/datagram.hpp"
#include "protocol/position.hpp"
#include "util/result.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velk::audio {

// The expected loss an encoder tunes Opus's in-band FEC for, following the loss
// its sender measures on its path: cumulative sent and lost packet counts go in
// (a QUIC connection's statistics), and once at least kWindowPackets packets were
// sent since the last update, that window's loss rate is folded into a moving
// average that rises fast (weight kRise) and falls slowly (weight kFall), so that
// protection comes quickly and leaves only when the loss has gone for some
// seconds. The first window replaces the starting value. The expected loss is the
// average rounded to a whole percent (0 below 0.5 %: no FEC on a clean path).
// Counters that go backwards (a new connection) start a new window.
class LossEstimator {
 public:
  static constexpr std::uint64_t kWindowPackets = 50;  // 1 s of voice at 50 packets/s
  static constexpr double kRise = 0.5;
  static constexpr double kFall = 0.1;

  explicit LossEstimator(std::uint32_t start_perc) noexcept : average_(start_perc) {}

  // Returns the expected loss (0..=100 %) after this observation.
  std::uint32_t observe(std::uint64_t sent, std::uint64_t lost) noexcept;
  std::uint32_t expected_perc() const noexcept;
  double average() const noexcept { return average_; }
  // Whether a window was measured (until then the expected loss is the starting value).
  bool measured() const noexcept { return measured_; }

 private:
  double average_;
  std::uint64_t base_sent_ = 0;
  std::uint64_t base_lost_ = 0;
  bool has_base_ = false;
  bool measured_ = false;
};

// Time-diverse redundancy: while it is on, every voice datagram is sent a second
// time, unchanged (same sequence number and time point), kDelayBlocks blocks
// (40 ms) after the original, so that a loss of up to four consecutive datagrams,
// or of everything sent within 40 ms, never takes both. A receiver that has the
// original drops the copy as a duplicate; one that lost it plays the copy. Opus
// then codes at 5/8 of the configured bitrate (at least kMinBitrate), with in-band
// FEC tuned for kFecPerc: with copies, a frame is lost only when its copy is lost
// too, and FEC from the next frame rebuilds most of those. The datagrams then
// carry 5/4 of the configured bitrate in all, sent twice as often.
//
// By default it follows the expected loss: on from kOnPerc and off again at or
// below kOffPerc, once the expected loss rests on a measurement or on the
// application's pin (the configured starting value alone never turns it on, so
// a clean link keeps one datagram per block at the full bitrate). The
// application may pin it on or off instead. A receiver whose jitter buffer
// adapts its lead to late packets plays the copies that come after a loss; one
// whose lead stays short drops them as too late and loses nothing else.
struct Redundancy {
  static constexpr std::uint32_t kOnPerc = 3;
  static constexpr std::uint32_t kOffPerc = 1;
  static constexpr std::uint64_t kDelayBlocks = 2;
  static constexpr std::uint32_t kMinBitrate = 16000;
  static constexpr std::uint32_t kFecPerc = 1;
  // A copy still unsent this many blocks after it fell due would arrive too late
  // to be played: it is dropped (a caller that pops once per push never drains).
  static constexpr std::uint64_t kStaleBlocks = 1;

  // The Opus bitrate while copies are sent, for a configured bitrate.
  static std::uint32_t bitrate(std::uint32_t configured) noexcept {
    return std::max(configured / 8 * 5, std::min(configured, kMinBitrate));
  }
  // Whether redundancy is wanted for `expected` percent of expected loss, given
  // whether it is on now (between the two thresholds it stays as it is).
  static bool wanted(std::uint32_t expected, bool on) noexcept {
    if (expected >= kOnPerc) return true;
    if (expected <= kOffPerc) return false;
    return on;
  }
};

// The default budget of a mono (voice) source.
inline constexpr std::uint32_t kDefaultMonoBitrate = 64000;

struct EncoderConfig {
  std::optional<std::chrono::milliseconds> position_update_interval;
  std::uint32_t sample_rate = 48000;
  std::uint32_t bitrate = kDefaultMonoBitrate;
  std::uint32_t packet_loss_perc = 15;
  bool stereo = false;
  bool application_voip = true;
};

class EncoderError {
 public:
  enum class Kind { Opus, Serialize, Pipeline, PositionLimit, Resampler };

  static EncoderError opus(std::string text) { return {Kind::Opus, std::move(text)}; }
  // "failed to encode packet; {error}"
  static EncoderError serialize(const std::string& error) {
    return {Kind::Serialize, "failed to encode packet; " + error};
  }
  static EncoderError pipeline(const PipelineError& e) { return {Kind::Pipeline, e.message()}; }
  // "position limit reached ({limit})"
  static EncoderError position_limit(std::size_t limit) {
    return {Kind::PositionLimit, "position limit reached (" + std::to_string(limit) + ")"};
  }
  // "failed to create resampler: {error}" (libsamplerate could not make a converter)
  static EncoderError resampler(const std::string& error) {
    return {Kind::Resampler, "failed to create resampler: " + error};
  }

  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }

 private:
  EncoderError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
  Kind kind_;
  std::string message_;
};

inline const std::string& to_string(const EncoderError& e) { return e.message(); }

class Encoder {
 public:
  static constexpr std::size_t kPositionLimit = protocol::PositionList::kCapacity;  // 12
  using Clock = std::chrono::steady_clock;

  static Result<Encoder, EncoderError> create(std::uint32_t peer_id, const EncoderConfig& config);

  // Converts any amount of input into queued blocks. The samples are
  // cleaned first (audio/samples.hpp), so that nothing outside the valid
  // range reaches the resampler's state; counted in the dump under
  // "cleaned_samples".
  void push(std::span<const float> samples);

  // Writes the next datagram into `out` and returns its length (prefix byte
  // included), or nothing when no datagram is due. Queued blocks come first;
  // copies that fell due go out once the queue is empty, so a caller that pops
  // until nothing is left sends each right after the datagram of its block.
  Result<std::optional<std::size_t>, EncoderError> pop(std::span<std::uint8_t> out);

  Result<void, EncoderError> set_position(const protocol::Position& position);
  void clear_position(std::uint8_t channel);

  nlohmann::json dump() const;

  // Feeds the sender's path statistics (cumulative sent and lost packets) to the
  // expected loss; applies it to Opus unless it is pinned. Returns the expected
  // loss now in force.
  Result<std::uint32_t, EncoderError> observe_path_loss(std::uint64_t sent, std::uint64_t lost);
  // Pins the expected loss to `perc` (0..=100), or lets it follow the path again
  // (nothing): the estimate kept meanwhile applies at once.
  Result<void, EncoderError> pin_packet_loss(std::optional<std::uint32_t> perc);
  std::uint32_t packet_loss_perc() const noexcept { return expected_perc_; }
  bool packet_loss_pinned() const noexcept { return pinned_loss_.has_value(); }

  // Pins redundancy on or off, or lets it follow the expected loss again (nothing).
  Result<void, EncoderError> pin_redundancy(std::optional<bool> on);
  bool redundancy() const noexcept { return redundant_; }
  bool redundancy_pinned() const noexcept { return pinned_redundancy_.has_value(); }
  std::uint64_t copies_sent() const noexcept { return copies_sent_; }
  std::uint64_t copies_dropped() const noexcept { return copies_dropped_; }

  const std::shared_ptr<Pipeline>& pipeline() const noexcept { return pipeline_; }
  std::uint32_t sample_rate() const noexcept { return resampler_->rate(); }
  bool stereo() const noexcept { return resampler_->stereo(); }
  bool is_silent() const noexcept { return audio_.is_silent(); }
  std::uint32_t peer_id() const noexcept { return peer_id_; }
  const protocol::PositionList& positions() const noexcept { return positions_; }
  std::size_t queued_blocks() const noexcept { return queue_.size(); }
  const AudioEncoder& audio_encoder() const noexcept { return audio_; }

 private:
  Encoder(AudioEncoder audio, IngressResampler resampler, std::uint32_t packet_loss_perc, std::uint32_t bitrate)
      : audio_(std::move(audio)),
        loss_(packet_loss_perc),
        expected_perc_(packet_loss_perc),
        bitrate_(bitrate),
        resampler_(std::move(resampler)) {}

  // Applies the expected loss in force and the redundancy it calls for to Opus.
  Result<void, EncoderError> apply_protection(std::uint32_t expected);
  // Drops the copies that would now arrive too late to be played.
  void drop_stale_copies();
  // Writes the oldest copy that fell due into `out` (dropping stale ones).
  std::optional<std::size_t> pop_copy(std::span<std::uint8_t> out);

  struct Copy {
    std::vector<std::uint8_t> bytes;
    std::uint64_t due = 0;  // the block count at which it goes out
  };

  AudioEncoder audio_;
  LossEstimator loss_;
  std::optional<std::uint32_t> pinned_loss_;
  std::uint32_t expected_perc_;
  std::uint32_t bitrate_;
  std::optional<bool> pinned_redundancy_;
  bool redundant_ = false;
  std::uint64_t blocks_ = 0;  // blocks taken from the queue
  std::deque<Copy> copies_;
  std::vector<std::vector<std::uint8_t>> spare_;  // buffers of copies sent, for reuse
  std::uint64_t copies_sent_ = 0;
  std::uint64_t copies_dropped_ = 0;
  std::optional<IngressResampler> resampler_;
  std::deque<Block> queue_;
  std::optional<Clock::time_point> next_position_update_;
  Clock::duration position_update_interval_{};
  std::shared_ptr<Pipeline> pipeline_ = std::make_shared<Pipeline>();
  SampleGuard input_guard_{"samples pushed to the encoder", kBlockSamples};
  std::vector<float> input_scratch_;
  std::uint32_t peer_id_ = 0;
  protocol::PositionList positions_;
  bool positions_changed_ = false;
};

}  // namespace velk::audio
