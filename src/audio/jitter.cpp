#include "audio/jitter.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace velk::audio {

namespace {

// Wrapping signed 32-bit arithmetic on the media clock.
std::int32_t wadd(std::int32_t a, std::int64_t b) noexcept {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
std::int32_t wsub(std::int32_t a, std::int32_t b) noexcept {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

double seconds(std::chrono::nanoseconds d) noexcept { return static_cast<double>(d.count()) / 1e9; }

}  // namespace

std::array<std::pair<std::string_view, std::uint32_t>, 15> JitterStats::items() const {
  return {{{"packets_seen", packets_seen},
           {"packets_invalid", packets_invalid},
           {"packets_too_late", packets_too_late},
           {"packets_too_early", packets_too_early},
           {"packets_repeated", packets_repeated},
           {"packets_dropped", packets_dropped},
           {"packets_processed", packets_processed},
           {"packets_lost", packets_lost},
           {"rewinds", rewinds},
           {"audio_voice", audio_voice},
           {"audio_voice_accelerated", audio_voice_accelerated},
           {"audio_silence", audio_silence},
           {"audio_silence_accelerated", audio_silence_accelerated},
           {"audio_lost", audio_lost},
           {"audio_lost_fec", audio_lost_fec}}};
}

std::string base64_encode(const std::uint8_t* data, std::size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (std::size_t rest = size - i; rest > 0) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// ---- trace log ---------------------------------------------------------------------

class JitterLogger {
 public:
  explicit JitterLogger(std::string directory) : directory_(std::move(directory)) {}
  ~JitterLogger() {
    if (fd_ >= 0) ::close(fd_);
  }

  void on_push(const JitterEntry& entry) {
    ssrc_ = entry.ssrc_id;
    nlohmann::ordered_json e;
    e["ssrc_id"] = entry.ssrc_id;
    e["sequence_number"] = entry.sequence_number;
    e["time_point"] = entry.time_point;
    e["payload"] = entry.payload ? base64_encode(entry.payload->data(), entry.payload->size()) : std::string();
    e["is_end_of_spurt"] = entry.is_end_of_spurt;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(entry.full_rtt_hint);
    e["full_rtt_hint"] = {{"secs", secs.count()}, {"nanos", (entry.full_rtt_hint - secs).count()}};
    if (entry.qos) {
      e["qos"] = *entry.qos;
    } else {
      e["qos"] = nullptr;
    }
    pushes_.push_back(std::move(e));
  }

  void on_pop(std::int32_t time) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    double timestamp = std::chrono::duration<double>(now).count();
    if (fd_ < 0) {
      auto unix_secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
      std::string path = directory_;
      if (!path.empty() && path.back() != '/') path += '/';
      path += "jitter_" + std::to_string(ssrc_) + "_" + std::to_string(unix_secs) + ".json";
      // The trace holds the remote peer's voice: readable by the owner only.
      fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd_ >= 0) ::fchmod(fd_, 0600);
    }
    if (fd_ >= 0) {
      nlohmann::ordered_json line;
      line["time"] = time;
      line["timestamp"] = timestamp;
      line["pushes"] = std::move(pushes_);
      std::string text = line.dump();
      text += '\n';
      std::size_t off = 0;
      while (off < text.size()) {
        ssize_t n = ::write(fd_, text.data() + off, text.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
    }
    pushes_ = nlohmann::ordered_json::array();
  }

 private:
  std::string directory_;
  int fd_ = -1;
  std::uint32_t ssrc_ = 0;
  nlohmann::ordered_json pushes_ = nlohmann::ordered_json::array();
};

// ---- buffer --------------------------------------------------------------------------

JitterBuffer::JitterBuffer(std::optional<std::string> log_directory) {
  if (log_directory) logger_ = std::make_unique<JitterLogger>(std::move(*log_directory));
}
JitterBuffer::~JitterBuffer() = default;
JitterBuffer::JitterBuffer(JitterBuffer&&) noexcept = default;
JitterBuffer& JitterBuffer::operator=(JitterBuffer&&) noexcept = default;

std::int32_t JitterBuffer::hint_points(double h) noexcept {
  double v = std::ceil(std::max(0.0, h * 1800.0 * 0.1));
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

std::int32_t JitterBuffer::lead_frames(double h) noexcept {
  std::int64_t n = hint_points(h);
  return static_cast<std::int32_t>((n + 3600) / 1800);
}

void JitterBuffer::push(JitterEntry entry) {
  ++stats_.packets_seen;
  rtt_hint_ = entry.full_rtt_hint;
  if (logger_) logger_->on_push(entry);

  const auto tp = static_cast<std::int32_t>(entry.time_point);
  if (slots_.empty() && since_last_ > 17999) {
    std::int32_t n = hint_points(seconds(entry.full_rtt_hint));
    std::int32_t m = static_cast<std::int32_t>((static_cast<std::int64_t>(n) + 3600) % 1800);
    base_ = wadd(wadd(wsub(tp, n), m), -3600 - static_cast<std::int64_t>(extra_) * kFrame);
    has_played_ = false;
    played_ = 0;
    concealed_last_ = false;
    pending_ = 0;  // the spurt starts at the full lead
  }

  std::int32_t diff = wsub(tp, base_);
  if (diff % kFrame != 0) {
    ++stats_.packets_invalid;
    return;
  }
  std::int64_t k = diff / kFrame;
  std::int64_t target = k - 1;
  const auto len = static_cast<std::int64_t>(slots_.size());

  if (diff < kFrame) {
    const std::int64_t late = 1 - k;  // frames: 1 for the frame popped last
    if (len - k + 1 > static_cast<std::int64_t>(kMaxSlots) || (has_played_ && wsub(tp, last_played_) <= 0)) {
      ++stats_.packets_too_late;
      if (late <= 64 && (played_ >> (late - 1)) & 1) {
        // The sender is sending copies: the lead that lets them play stays.
        ++lead_.late_played;
        if (extra_ > 0 && late <= kMaxExtraFrames) calm_ = 0;
      } else if (late <= 64) {
        on_late_concealed(late, false);
      }
      return;
    }
    for (std::int64_t i = 0; i < late; ++i) slots_.emplace_front();
    base_ = wsub(tp, kFrame);
    played_ = late >= 64 ? 0 : played_ >> late;
    concealed_last_ = false;
    ++stats_.rewinds;
    on_late_concealed(late, true);
    target = 0;
  } else if (diff > 181799) {
    std::int64_t drop = std::min<std::int64_t>(len, k - 100);
    for (std::int64_t i = 0; i < drop; ++i) slots_.pop_front();
    stats_.packets_dropped += static_cast<std::uint32_t>(drop);
    std::int64_t e = 0;
    while (!slots_.empty() && !slots_.front()) {
      slots_.pop_front();
      ++e;
    }
    base_ = wadd(base_, (k - 100 + e) * kFrame);
    played_ = 0;
    concealed_last_ = false;
    ++stats_.packets_too_early;
    target = 99 - e;
  } else if (target < len && slots_[static_cast<std::size_t>(target)]) {
    ++stats_.packets_repeated;
    if (extra_ > 0) calm_ = 0;  // a copy in time: the sender is still sending them
    return;
  } else if (target == 0 && concealed_last_) {
    // In time itself, but a frame too late to rebuild the frame before it,
    // which was just concealed, from its in-band FEC.
    concealed_last_ = false;
    on_late_concealed(1, false);
  }
  auto t = static_cast<std::size_t>(target);
  if (slots_.size() <= t) slots_.resize(t + 1);
  slots_[t] = std::move(entry);
}

void JitterBuffer::on_late_concealed(std::int64_t late, bool rewound) noexcept {
  // Later than the bound: the link stalled; waiting that long every time is no cure.
  if (late > kMaxExtraFrames) return;
  ++lead_.late_concealed;
  calm_ = 0;
  const std::int64_t add = std::min<std::int64_t>(late, kMaxExtraFrames - extra_);
  if (add <= 0) return;
  extra_ += static_cast<std::int32_t>(add);
  if (!rewound) pending_ += static_cast<std::int32_t>(add);
  ++lead_.raised;
}

JitterLeadStats JitterBuffer::lead_stats() const noexcept {
  JitterLeadStats s = lead_;
  s.extra_frames = static_cast<std::uint32_t>(extra_);
  s.pending_holds = static_cast<std::uint32_t>(pending_);
  return s;
}

JitterPop JitterBuffer::pop() {
  if (++calm_ >= kCalmFrames) {
    calm_ = 0;
    if (extra_ > 0) {
      --extra_;
      pending_ = std::min(pending_, extra_);
      ++lead_.lowered;
    }
  }
  if (pending_ > 0 && (slots_.empty() || !slots_.front())) {
    // Deepens the buffer where nothing is lost by it: the missing frame is
    // concealed now and its packet can still be played on the next pop.
    --pending_;
    ++lead_.holds;
    if (logger_) logger_->on_pop(base_);
    return missing(false);
  }
  const std::int64_t lead = lead_frames(seconds(rtt_hint_)) + extra_;
  bool accelerated = false;
  const auto len = static_cast<std::int64_t>(slots_.size());
  if (len > lead + 3) {
    if (!slots_.front()) {
      slots_.pop_front();
      base_ = wadd(base_, kFrame);
      played_ <<= 1;
      ++stats_.audio_silence_accelerated;
    } else if (len > lead + 5 && !(accel_valid_ && wsub(base_, last_accel_) < 9000)) {
      slots_.pop_front();
      base_ = wadd(base_, kFrame);
      played_ = (played_ << 1) | 1;  // the skipped packet still runs through the decoder
      accel_valid_ = true;
      last_accel_ = base_;
      accelerated = true;
      ++stats_.audio_voice_accelerated;
    }
  }

  base_ = wadd(base_, kFrame);
  played_ <<= 1;
  concealed_last_ = false;
  if (logger_) logger_->on_pop(base_);

  std::optional<JitterEntry> front;
  if (!slots_.empty()) {
    front = std::move(slots_.front());
    slots_.pop_front();
  }
  if (front) {
    has_played_ = true;
    played_ |= 1;
    last_played_ = static_cast<std::int32_t>(front->time_point);
    since_last_ = 0;
    in_spurt_ = !front->is_end_of_spurt;
    ++stats_.packets_processed;
    ++stats_.audio_voice;
    const auto seq = static_cast<std::int32_t>(front->sequence_number);
    if (seq_valid_) {
      std::int64_t d = static_cast<std::int64_t>(seq) - last_seq_;
      if (d >= std::numeric_limits<std::int32_t>::min() && d <= std::numeric_limits<std::int32_t>::max() && d > 1) {
        stats_.packets_lost += static_cast<std::uint32_t>(d - 1);
      }
    }
    seq_valid_ = true;
    last_seq_ = seq;
    return JitterPop{JitterPop::Kind::Packet, std::move(front->payload), accelerated};
  }
  JitterPop r = missing(true);
  concealed_last_ = r.kind == JitterPop::Kind::Lost && !r.payload;
  return r;
}

JitterPop JitterBuffer::missing(bool fec) {
  // Saturates so that hours of silence never turn into a recent packet.
  since_last_ = since_last_ > std::numeric_limits<std::int32_t>::max() - kFrame ? std::numeric_limits<std::int32_t>::max()
                                                                                 : since_last_ + kFrame;
  if (since_last_ > 18000) {
    in_spurt_ = false;
    ++stats_.audio_silence;
    return JitterPop{JitterPop::Kind::Silence, nullptr, false};
  }
  if (!in_spurt_) {
    ++stats_.audio_silence;
    return JitterPop{JitterPop::Kind::Silence, nullptr, false};
  }
  ++stats_.audio_lost;
  if (fec && !slots_.empty() && slots_.front()) {
    ++stats_.audio_lost_fec;
    return JitterPop{JitterPop::Kind::Lost, slots_.front()->payload, false};
  }
  return JitterPop{JitterPop::Kind::Lost, nullptr, false};
}

}  // namespace velk::audio
