// The jitter buffer: orders received Opus packets by their media clock, holds
// them for a small lead, and for each 20 ms output frame decides whether to
// play a packet, conceal a missing one, or output silence. Sans-IO: the caller
// pushes entries and pops one result per output frame.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::audio {

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

struct JitterEntry {
  std::optional<std::vector<double>> qos;
  std::chrono::nanoseconds full_rtt_hint{std::chrono::milliseconds(100)};
  SharedBytes payload;
  std::uint32_t ssrc_id = 0;
  std::uint32_t sequence_number = 0;
  std::uint32_t time_point = 0;
  bool is_end_of_spurt = false;
};

struct JitterPop {
  enum class Kind { Packet, Silence, Lost };
  Kind kind = Kind::Silence;
  // Packet: the packet to decode. Lost: the next queued packet (for its FEC), or null.
  SharedBytes payload;
  // Packet: a queued packet was skipped just before this one.
  bool accelerated = false;
};

// The fifteen counters, in report order.
struct JitterStats {
  std::uint32_t packets_seen = 0;
  std::uint32_t packets_invalid = 0;
  std::uint32_t packets_too_late = 0;
  std::uint32_t packets_too_early = 0;
  std::uint32_t packets_repeated = 0;
  std::uint32_t packets_dropped = 0;
  std::uint32_t packets_processed = 0;
  std::uint32_t packets_lost = 0;
  std::uint32_t rewinds = 0;
  std::uint32_t audio_voice = 0;
  std::uint32_t audio_voice_accelerated = 0;
  std::uint32_t audio_silence = 0;
  std::uint32_t audio_silence_accelerated = 0;
  std::uint32_t audio_lost = 0;
  std::uint32_t audio_lost_fec = 0;

  // (key, value) pairs in report order.
  std::array<std::pair<std::string_view, std::uint32_t>, 15> items() const;
};

class JitterLogger;

class JitterBuffer {
 public:
  static constexpr std::int32_t kFrame = 1800;
  static constexpr std::size_t kMaxSlots = 100;

  // `log_directory`: when set, every push and pop is traced as JSON lines into
  // a file created in that directory (owner read/write only).
  explicit JitterBuffer(std::optional<std::string> log_directory = std::nullopt);
  ~JitterBuffer();
  JitterBuffer(JitterBuffer&&) noexcept;
  JitterBuffer& operator=(JitterBuffer&&) noexcept;

  void push(JitterEntry entry);
  JitterPop pop();

  // Time point of the frame most recently popped.
  std::int32_t base() const noexcept { return base_; }
  // Sequence number of the last played packet.
  std::optional<std::int32_t> last_sequence_number() const noexcept {
    return seq_valid_ ? std::optional<std::int32_t>(last_seq_) : std::nullopt;
  }
  bool in_spurt() const noexcept { return in_spurt_; }
  const JitterStats& stats() const noexcept { return stats_; }
  std::size_t slot_count() const noexcept { return slots_.size(); }
  // The entry in slot i (nullptr when empty or out of range); for inspection.
  const JitterEntry* slot(std::size_t i) const noexcept {
    return i < slots_.size() && slots_[i] ? &*slots_[i] : nullptr;
  }

  // Derived values of an RTT hint (seconds).
  static std::int32_t hint_points(double hint_seconds) noexcept;
  static std::int32_t lead_frames(double hint_seconds) noexcept;

 private:
  std::deque<std::optional<JitterEntry>> slots_;
  std::int32_t base_ = 0;
  std::chrono::nanoseconds rtt_hint_{std::chrono::milliseconds(100)};
  std::int32_t since_last_ = 18000;
  bool in_spurt_ = false;
  bool has_played_ = false;
  std::int32_t last_played_ = 0;
  bool seq_valid_ = false;
  std::int32_t last_seq_ = 0;
  bool accel_valid_ = false;
  std::int32_t last_accel_ = 0;
  JitterStats stats_;
  std::unique_ptr<JitterLogger> logger_;
};

// Standard base64 with padding.
std::string base64_encode(const std::uint8_t* data, std::size_t size);

}  // namespace velk::audio
