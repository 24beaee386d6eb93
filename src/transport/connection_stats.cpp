/*
 * Each counter update takes the board's mutex, so snapshot and end_reason can copy a consistent
 * state from another thread; the lost-packet and slow-start bookkeeping beside the counters is
 * touched only on the runtime thread.
 */
#include "transport/connection_stats.hpp"

namespace velk::transport {

void StatsBoard::received_packet(std::size_t bytes) {
  std::lock_guard lk(mu_);
  ++stats_.udp_rx_datagrams;
  stats_.udp_rx_bytes += bytes;
}

void StatsBoard::sent_packet(std::size_t bytes) {
  std::lock_guard lk(mu_);
  ++stats_.udp_tx_datagrams;
  ++stats_.sent_packets;
  stats_.udp_tx_bytes += bytes;
}

void StatsBoard::received_datagrams_dropped(std::uint64_t n) {
  if (n == 0) return;
  std::lock_guard lk(mu_);
  stats_.datagrams_rx_dropped += n;
}

void StatsBoard::path_changed() {
  std::lock_guard lk(mu_);
  ++stats_.path_changes;
}

void StatsBoard::datagram_lost(std::uint64_t packet_id) {
  // Only back-to-back repeats collapse: ids 7, 7, 8 count two losses, while 7, 8, 7 count three.
  if (packet_id == last_lost_id_) return;  // another datagram of a packet counted already
  last_lost_id_ = packet_id;
  std::lock_guard lk(mu_);
  ++stats_.lost_packets;
}

void StatsBoard::congestion(std::uint64_t cwnd, std::uint64_t ssthresh, std::chrono::nanoseconds smoothed_rtt) {
  std::lock_guard lk(mu_);
  stats_.cwnd = cwnd;
  stats_.rtt = smoothed_rtt;
  // Starting from UINT64_MAX, a move to 50000 counts one event and a later move to 35000 a second;
  // a return to UINT64_MAX is recorded but not counted.
  if (ssthresh != last_ssthresh_) {
    if (ssthresh != UINT64_MAX) ++stats_.congestion_events;
    last_ssthresh_ = ssthresh;
  }
}

void StatsBoard::ended(const ConnectionError& e) {
  std::lock_guard lk(mu_);
  ended_ = e;
}

ConnectionStats StatsBoard::snapshot(std::uint64_t datagrams_tx_dropped) const {
  std::lock_guard lk(mu_);
  ConnectionStats s = stats_;
  // The outgoing drop count lives in the datagram queue, so the caller passes it in and it
  // replaces whatever stats_ holds.
  s.datagrams_tx_dropped = datagrams_tx_dropped;
  return s;
}

std::optional<ConnectionError> StatsBoard::end_reason() const {
  std::lock_guard lk(mu_);
  return ended_;
}

}  // namespace velk::transport
