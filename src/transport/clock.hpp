// Where a connection's time comes from. The real clock reads steady_clock; a
// test or a simulation hands the connection (and the datagram queue) a clock
// of its own and moves time on as it pleases.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace velk::transport {

class Clock {
 public:
  // Nanoseconds since the clock's own epoch; never goes back.
  using time_point = std::chrono::nanoseconds;
  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  // The same instant as a QUIC timestamp (nanoseconds).
  std::uint64_t now_ts() const { return static_cast<std::uint64_t>(now().count()); }
};

// steady_clock.
class SteadyClock final : public Clock {
 public:
  time_point now() const override {
    return std::chrono::duration_cast<time_point>(std::chrono::steady_clock::now().time_since_epoch());
  }
  static std::shared_ptr<const Clock> instance() {
    static const std::shared_ptr<const Clock> clock = std::make_shared<SteadyClock>();
    return clock;
  }
};

// A clock that only moves when told to (read from any thread).
class ManualClock final : public Clock {
 public:
  explicit ManualClock(time_point start = time_point{1}) : ns_(start.count()) {}
  time_point now() const override { return time_point{ns_.load(std::memory_order_acquire)}; }
  void advance(std::chrono::nanoseconds d) { ns_.fetch_add(d.count(), std::memory_order_acq_rel); }

 private:
  std::atomic<std::int64_t> ns_;
};

}  // namespace velk::transport
