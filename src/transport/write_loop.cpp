/*
 * Drains the connection's pending output into packets. schedule_write coalesces requests through
 * write_posted_ into one posted pass. write builds at most 64 packets per pass, taking queued
 * datagrams first, then one chosen stream's data, then packets without stream data. It then
 * updates the send time, stats and timer.
 */
#include "transport/connection_impl.hpp"

namespace velk::transport {

namespace {
constexpr std::size_t kMaxPacketsPerPass = 64;
}  // namespace

void ConnectionImpl::schedule_write() {
  // exchange returns the old flag, so only the first request posts. The flag is cleared before the
  // pass runs, so a request made during the pass posts another.
  if (write_posted_.exchange(true)) return;
  auto self = shared_from_this();
  post([self] {
    self->write_posted_ = false;
    self->write();
  });
}

void ConnectionImpl::write() {
  if (random_failed_ && !error_) {
    lib_error(NGTCP2_ERR_CALLBACK_FAILURE);
    return;
  }
  // in_write_ makes a nested call return at once; the guard clears it on every exit path.
  if (error_ || send_blocked_ || in_write_) return;
  in_write_ = true;
  struct Guard {
    bool& f;
    ~Guard() { f = false; }
  } guard{in_write_};

  for (auto& [id, s] : streams_) s->blocked = false;
  ngtcp2_pkt_info pi{};
  ngtcp2_tstamp ts = now_ts();
  std::size_t max_pkt = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  std::size_t packets = 0;

  for (;;) {
    // Past the cap, the remaining work is posted as a new pass instead of done here.
    if (packets >= kMaxPacketsPerPass) {
      schedule_write();
      break;
    }
    ngtcp2_ssize nwrite = 0;
    // Datagrams first: they carry voice.
    std::optional<Bytes> dgram;
    if (handshake_done_) dgram = dgram_tx_.front(clock_->now());
    if (dgram) {
      int accepted = 0;
      ngtcp2_vec v{const_cast<std::uint8_t*>(dgram->data()), dgram->size()};
      nwrite = ngtcp2_conn_writev_datagram(conn_, nullptr, &pi, txbuf_.data(), max_pkt, &accepted,
                                           NGTCP2_WRITE_DATAGRAM_FLAG_MORE, packet_id_, &v, 1, ts);
      // A datagram is removed once it is taken or once ngtcp2 rejects it as an invalid argument;
      // pop_front gets true only in the rejected case.
      bool drop = accepted || nwrite == NGTCP2_ERR_INVALID_ARGUMENT;
      if (drop) dgram_tx_.pop_front(!accepted);
      // WRITE_MORE means the packet still has room, so the loop keeps filling the same buffer.
      if (nwrite == NGTCP2_ERR_WRITE_MORE || nwrite == NGTCP2_ERR_INVALID_ARGUMENT) continue;
      if (nwrite < 0) {
        lib_error(static_cast<int>(nwrite));
        return;
      }
      if (nwrite == 0) break;  // congestion limited
      ++packets;
      if (!send_packet(txbuf_.data(), static_cast<std::size_t>(nwrite))) break;
      continue;
    }

    // The stream to serve: highest priority, then least recently served.
    StreamState* best = nullptr;
    for (auto& [id, s] : streams_) {
      if (s->blocked || !s->wants_send()) continue;
      // The highest priority wins; among equals, the lowest seq wins, which each write refreshes
      // from the rising seq_ counter.
      if (!best || s->priority > best->priority || (s->priority == best->priority && s->seq < best->seq)) best = s.get();
    }
    if (best) {
      ngtcp2_vec vecs[16];
      std::size_t nvec = 0;
      std::uint64_t off = best->tx_base;
      std::uint64_t covered = 0;
      // Gathers the unsent bytes into at most 16 vectors. Example: with tx_base 100, buffers of 50
      // and 50 and tx_sent 120, the first vector starts 20 bytes in and holds 30, the second holds
      // 50, and covered is 80.
      for (const Bytes& b : best->tx) {
        std::uint64_t end = off + b.size();
        if (end > best->tx_sent) {
          std::size_t skip = best->tx_sent > off ? static_cast<std::size_t>(best->tx_sent - off) : 0;
          vecs[nvec].base = const_cast<std::uint8_t*>(b.data()) + skip;
          vecs[nvec].len = b.size() - skip;
          covered += vecs[nvec].len;
          if (++nvec == 16) break;
        }
        off = end;
      }
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      // FIN is requested only when the vectors cover all unsent data; otherwise it waits for a
      // later write.
      bool fin = best->fin_requested && covered == best->unsent();
      if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      ngtcp2_ssize ndatalen = -1;
      nwrite = ngtcp2_conn_writev_stream(conn_, nullptr, &pi, txbuf_.data(), max_pkt, &ndatalen, flags, best->id,
                                         vecs, nvec, ts);
      if (ndatalen >= 0) {
        best->tx_sent += static_cast<std::uint64_t>(ndatalen);
        if (fin && static_cast<std::uint64_t>(ndatalen) == covered) best->fin_sent = true;
        best->seq = ++seq_;
        best->signal.notify();
      }
      if (nwrite < 0) {
        switch (nwrite) {
          case NGTCP2_ERR_STREAM_DATA_BLOCKED:
            best->blocked = true;
            continue;
          case NGTCP2_ERR_STREAM_SHUT_WR:
          case NGTCP2_ERR_STREAM_NOT_FOUND:
            best->tx_reset = true;
            best->signal.notify();
            continue;
          case NGTCP2_ERR_WRITE_MORE:
            // If none of this stream's bytes entered the packet, the stream is marked blocked so
            // the next iteration tries another one.
            if (ndatalen <= 0) best->blocked = true;
            continue;
          default:
            lib_error(static_cast<int>(nwrite));
            return;
        }
      }
      if (ndatalen < 0) best->blocked = true;  // nothing of it fitted (flow control)
      if (nwrite == 0) break;
      ++packets;
      if (!send_packet(txbuf_.data(), static_cast<std::size_t>(nwrite))) break;
      continue;
    }

    // No datagram or stream is ready, but ngtcp2 may still have packets of its own to send, such
    // as acknowledgements.
    nwrite = ngtcp2_conn_writev_stream(conn_, nullptr, &pi, txbuf_.data(), max_pkt, nullptr,
                                       NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, ts);
    if (nwrite < 0) {
      lib_error(static_cast<int>(nwrite));
      return;
    }
    if (nwrite == 0) break;
    ++packets;
    if (!send_packet(txbuf_.data(), static_cast<std::size_t>(nwrite))) break;
  }
  if (error_) return;
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  refresh_stats();
  update_timer();
}

}  // namespace velk::transport
