// The state of one QUIC stream as the connection and its handles share it
// (runtime thread only): received bytes waiting for the reader, sent bytes
// waiting for their acknowledgement, and how each side ended.
#pragma once

#include "transport/buffer_chain.hpp"
#include "transport/wake.hpp"

#include <cstdint>
#include <deque>
#include <optional>

namespace velk::transport {

// A writer waits while more than this is queued unsent on its stream.
inline constexpr std::size_t kMaxUnsentPerStream = 1 << 20;

struct StreamState {
  StreamState(std::int64_t id, std::uint64_t seq) : id(id), seq(seq) {}

  std::int64_t id;
  std::uint64_t seq;  // send order among streams of equal priority
  bool remote = false;
  bool bidi = false;
  Signal signal;
  bool closed = false;  // the QUIC library is done with the stream

  // receive side
  std::deque<Bytes> rx;
  std::size_t rx_size = 0;
  bool rx_fin = false;
  std::optional<std::uint64_t> rx_reset;
  bool rx_released = false;  // no reader any more: data is discarded

  // send side: bytes from tx_base (oldest unacknowledged) to tx_end
  std::deque<Bytes> tx;
  std::uint64_t tx_base = 0;
  std::uint64_t tx_sent = 0;
  std::uint64_t tx_end = 0;
  bool fin_requested = false;
  bool fin_sent = false;
  bool tx_reset = false;
  std::optional<std::uint64_t> stop_code;
  bool blocked = false;  // flow control, this write pass
  std::int32_t priority = 0;

  bool has_send() const { return !remote || bidi; }
  bool wants_send() const {
    return !tx_reset && !stop_code && !closed && (tx_sent < tx_end || (fin_requested && !fin_sent));
  }
  std::size_t unsent() const { return static_cast<std::size_t>(tx_end - tx_sent); }
  void acked_to(std::uint64_t off) {
    while (!tx.empty() && tx_base + tx.front().size() <= off) {
      tx_base += tx.front().size();
      tx.pop_front();
    }
  }
  // Queues bytes to send.
  void queue(Bytes data) {
    tx_end += data.size();
    tx.push_back(std::move(data));
  }
  void received(Bytes data) {
    rx_size += data.size();
    rx.push_back(std::move(data));
  }
  // Takes at most max_len received bytes, in order; nullopt when none wait.
  std::optional<Bytes> take(std::size_t max_len) {
    if (rx.empty()) return std::nullopt;
    Bytes& front = rx.front();
    Bytes out;
    if (front.size() <= max_len) {
      out = std::move(front);
      rx.pop_front();
    } else {
      out = front.slice(0, max_len);
      front = front.slice(max_len, front.size() - max_len);
    }
    rx_size -= out.size();
    return out;
  }
};

}  // namespace velk::transport
