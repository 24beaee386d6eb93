/*
 * Both queues keep a running byte total beside a deque and trim from the oldest end; the outgoing
 * one locks on every call and counts its drops in an atomic, while the incoming one takes no lock
 * and hands each push's drop count back to the caller.
 */
#include "transport/datagram_queue.hpp"

namespace velk::transport {

void OutgoingDatagrams::push(Bytes data, Clock::time_point now) {
  std::lock_guard lk(mu_);
  bytes_ += data.size();
  q_.push_back({std::move(data), now});
  // The size check keeps the newest entry: a single datagram above max_bytes_ stays queued alone.
  while (bytes_ > max_bytes_ && q_.size() > 1) {
    bytes_ -= q_.front().data.size();
    q_.pop_front();
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
}

std::optional<Bytes> OutgoingDatagrams::front(Clock::time_point now) {
  std::lock_guard lk(mu_);
  const auto stale = now - stale_after_;
  // Only entries queued strictly before now minus stale_after_ go: with 100 ms, one queued at t=0
  // survives a call at t=100 ms and is dropped by a call at t=101 ms.
  while (!q_.empty() && q_.front().queued < stale) {
    bytes_ -= q_.front().data.size();
    q_.pop_front();
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
  if (q_.empty()) return std::nullopt;
  return q_.front().data;
}

void OutgoingDatagrams::pop_front(bool refused) {
  std::lock_guard lk(mu_);
  if (!q_.empty()) {
    bytes_ -= q_.front().data.size();
    q_.pop_front();
  }
  if (refused) dropped_.fetch_add(1, std::memory_order_relaxed);
}

void OutgoingDatagrams::clear() {
  std::lock_guard lk(mu_);
  q_.clear();
  bytes_ = 0;
}

std::size_t OutgoingDatagrams::bytes() const {
  std::lock_guard lk(mu_);
  return bytes_;
}

std::size_t OutgoingDatagrams::size() const {
  std::lock_guard lk(mu_);
  return q_.size();
}

std::uint64_t IncomingDatagrams::push(Bytes data) {
  bytes_ += data.size();
  q_.push_back(std::move(data));
  std::uint64_t dropped = 0;
  while (bytes_ > max_bytes_ && q_.size() > 1) {
    bytes_ -= q_.front().size();
    q_.pop_front();
    ++dropped;
  }
  return dropped;
}

std::optional<Bytes> IncomingDatagrams::pop() {
  if (q_.empty()) return std::nullopt;
  Bytes b = std::move(q_.front());
  q_.pop_front();
  bytes_ -= b.size();
  return b;
}

}  // namespace velk::transport
