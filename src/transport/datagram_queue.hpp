// The connection's datagram queues, free of sockets and of the QUIC library.
//
// Outgoing (filled from any thread, emptied by the write loop): a datagram that
// waited longer than `stale_after` is dropped unsent (late voice is worse than
// none), and the oldest go while more than `max_bytes` wait (the newest always
// stays). Incoming (the runtime thread only, waiting for the room's worker):
// the oldest go while more than `max_bytes` wait. Every drop is counted.
// Time is whatever the caller's clock says, so the rules run in virtual time.
#pragma once

#include "transport/buffer_chain.hpp"
#include "transport/clock.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace velk::transport {

inline constexpr std::size_t kMaxQueuedDatagramBytes = 256 * 1024;
inline constexpr std::chrono::milliseconds kDatagramStaleAfter{100};
inline constexpr std::size_t kMaxReceivedDatagramBytes = 256 * 1024;

class OutgoingDatagrams {
 public:
  explicit OutgoingDatagrams(std::size_t max_bytes = kMaxQueuedDatagramBytes,
                             std::chrono::nanoseconds stale_after = kDatagramStaleAfter)
      : max_bytes_(max_bytes), stale_after_(stale_after) {}

  // Thread-safe. Queues `data` (not empty) as of `now`.
  void push(Bytes data, Clock::time_point now);
  // Drops what is stale at `now`, then returns the oldest datagram left (it
  // stays queued until pop_front) or nullopt.
  std::optional<Bytes> front(Clock::time_point now);
  // Removes the oldest datagram: sent, or (`refused`) dropped unsent.
  void pop_front(bool refused);
  // Forgets everything (the connection ended); not counted as drops.
  void clear();

  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  std::size_t bytes() const;
  std::size_t size() const;

 private:
  struct Queued {
    Bytes data;
    Clock::time_point queued;
  };
  const std::size_t max_bytes_;
  const std::chrono::nanoseconds stale_after_;
  mutable std::mutex mu_;
  std::deque<Queued> q_;
  std::size_t bytes_ = 0;
  std::atomic<std::uint64_t> dropped_{0};
};

class IncomingDatagrams {
 public:
  explicit IncomingDatagrams(std::size_t max_bytes = kMaxReceivedDatagramBytes) : max_bytes_(max_bytes) {}

  // Queues a received datagram; returns how many older ones were dropped for it.
  std::uint64_t push(Bytes data);
  std::optional<Bytes> pop();
  bool empty() const { return q_.empty(); }
  std::size_t size() const { return q_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  const std::size_t max_bytes_;
  std::deque<Bytes> q_;
  std::size_t bytes_ = 0;
};

}  // namespace velk::transport
