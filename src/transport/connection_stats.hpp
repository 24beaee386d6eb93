// The counters of one connection: written on the runtime thread, read as a
// snapshot from any thread, and the reason the connection ended for threads
// that are not the runtime's.
#pragma once

#include "transport/errors.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace velk::transport {

struct ConnectionStats {
  std::uint64_t udp_tx_datagrams = 0;
  std::uint64_t udp_tx_bytes = 0;
  std::uint64_t udp_rx_datagrams = 0;
  std::uint64_t udp_rx_bytes = 0;
  std::uint64_t sent_packets = 0;
  std::uint64_t lost_packets = 0;  // lost UDP packets that carried datagrams (the bulk of a voice connection's)
  std::uint64_t cwnd = 0;
  std::uint64_t congestion_events = 0;
  std::chrono::nanoseconds rtt{0};  // smoothed round-trip time
  // Datagrams dropped unsent (stale, over the queue's bound, or refused when
  // written) and received ones dropped before the room read them.
  std::uint64_t datagrams_tx_dropped = 0;
  std::uint64_t datagrams_rx_dropped = 0;
  // Moves to a new local port (see Connection::change_path).
  std::uint64_t path_changes = 0;
};

class StatsBoard {
 public:
  void received_packet(std::size_t bytes);
  void sent_packet(std::size_t bytes);
  void received_datagrams_dropped(std::uint64_t n);
  void path_changed();
  // Datagrams carry the number of the UDP packet they were packed into as
  // their id, so that a lost packet with several datagrams counts once.
  void datagram_lost(std::uint64_t packet_id);
  // Congestion state after a write pass; a new slow-start threshold is a
  // congestion event.
  void congestion(std::uint64_t cwnd, std::uint64_t ssthresh, std::chrono::nanoseconds smoothed_rtt);
  void ended(const ConnectionError& e);

  ConnectionStats snapshot(std::uint64_t datagrams_tx_dropped) const;
  std::optional<ConnectionError> end_reason() const;

 private:
  mutable std::mutex mu_;
  ConnectionStats stats_;
  std::optional<ConnectionError> ended_;
  std::uint64_t last_lost_id_ = 0;          // runtime thread
  std::uint64_t last_ssthresh_ = UINT64_MAX;  // runtime thread
};

}  // namespace velk::transport
