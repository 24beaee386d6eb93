// The jitter buffer: orders received Opus packets by their media clock, holds
// them for a small lead, and for each 20 ms output frame decides whether to
// play a packet, conceal a missing one, or output silence. Sans-IO: the caller
// pushes entries and pops one result per output frame.
//
// The lead adapts to packets that come too late for a frame that was already
// concealed (a late original, or a sender's delayed copy after a loss): each
// such packet adds the frames it was late by to an extra lead (at most
// kMaxExtraFrames; a packet later than that came after a stall of the link
// and changes nothing), which later spurts start with and which raises the depth at
// which a long queue is shortened, so that the next late packet of that kind
// is played in time. A packet that rewound the window already deepened the
// buffer by its lateness; one that came after a later frame was played asks for
// the same depth to be added by holding: the next pop whose frame is missing
// conceals it (or plays silence between spurts) without moving the window, and
// still waits for that frame. A packet that comes in time for its own frame
// but after the frame before it was concealed, which its in-band FEC could have
// rebuilt, counts as a frame late. Late packets of frames that were played (plain
// duplicates) do not raise the lead, but while it is raised they and copies
// that find their frame still queued keep it (the sender is still sending
// copies). After kCalmFrames output frames without any
// of these late packets the extra lead shrinks by one frame, so a clean link
// comes back to the lead it started with.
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

// The adaptive lead's state and what it saw.
struct JitterLeadStats {
  std::uint32_t extra_frames = 0;    // the extra lead now in force
  std::uint32_t pending_holds = 0;   // frames of depth still to be added by holding
  std::uint32_t late_concealed = 0;  // late packets of frames that had been concealed (or skipped)
  std::uint32_t late_played = 0;     // late packets of frames that had been played (duplicates)
  std::uint32_t holds = 0;           // pops that held the window to deepen the buffer
  std::uint32_t raised = 0;          // times the extra lead grew
  std::uint32_t lowered = 0;         // times it shrank on a calm link
};

class JitterLogger;

class JitterBuffer {
 public:
  static constexpr std::int32_t kFrame = 1800;
  static constexpr std::size_t kMaxSlots = 100;
  // Bound of the adaptive extra lead: a sender's copy comes two frames after
  // its original; one more frame absorbs the jitter on top of it.
  static constexpr std::int32_t kMaxExtraFrames = 3;
  // Output frames (10 s) without a late packet of a concealed frame before the
  // extra lead shrinks by one frame.
  static constexpr std::int32_t kCalmFrames = 500;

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
  JitterLeadStats lead_stats() const noexcept;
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
  // Adaptive lead.
  std::int32_t extra_ = 0;
  std::int32_t pending_ = 0;
  std::int32_t calm_ = 0;
  // Bit i: the frame i frames before base_ was played from a packet.
  std::uint64_t played_ = 0;
  // The frame at base_ was concealed without FEC while packets were expected.
  bool concealed_last_ = false;
  JitterLeadStats lead_;
  std::unique_ptr<JitterLogger> logger_;

  // A packet `late` frames too late for a frame that was concealed; whether it
  // rewound the window (which deepened the buffer already).
  void on_late_concealed(std::int64_t late, bool rewound) noexcept;
  // The result for a frame without a packet (`fec`: the next queued packet may rebuild it).
  JitterPop missing(bool fec);
};

// Standard base64 with padding.
std::string base64_encode(const std::uint8_t* data, std::size_t size);

}  // namespace velk::audio
