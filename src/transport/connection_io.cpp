#include "transport/connection_impl.hpp"

#include "util/log.hpp"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

namespace velk::transport {

namespace {
const char* kLogger = "transport";
// The peer heard again after at least this long (and two probe time-outs)
// without a packet from it, while our own sending is held back by the
// congestion window: the path was down, and everything sent meanwhile is
// lost. Rather than wait for the next probe, whose time-out doubled with every
// unanswered one, the connection moves to a new local port, which starts a
// path with fresh congestion state (the room service sees a new address).
constexpr std::chrono::milliseconds kQuietBeforePathChange{500};
}  // namespace

asio::awaitable<void> ConnectionImpl::recv_loop() {
  auto self = shared_from_this();
  std::vector<std::uint8_t> buf(65536);
  while (!error_) {
    std::error_code ec;
    const std::uint64_t gen = path_.generation();
    std::size_t n =
        co_await path_.socket().async_receive(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (error_) break;
    if (gen != path_.generation()) continue;  // the socket was replaced while this read waited on it
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
    if (refused(ec)) break;
    const ngtcp2_tstamp quiet = last_rx_ts_ ? now_ts() - last_rx_ts_ : 0;
    if (!ec) handle_packet(buf.data(), n);
    // Take what else is queued before answering, so acknowledgements coalesce.
    for (int i = 0; i < 32 && !error_; ++i) {
      n = path_.socket().receive(asio::buffer(buf), 0, ec);
      if (is_would_block(ec)) break;
      if (refused(ec)) break;
      if (ec) continue;
      handle_packet(buf.data(), n);
    }
    if (!error_) recover_path(quiet);
    if (!error_) write();
  }
}

void ConnectionImpl::handle_packet(const std::uint8_t* data, std::size_t n) {
  stats_.received_packet(n);
  last_rx_ts_ = now_ts();
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, path_.path(), &pi, data, n, last_rx_ts_);
  if (rv != 0) lib_error(rv);
}

bool ConnectionImpl::send_packet(const std::uint8_t* data, std::size_t n) {
  ++packet_id_;
  switch (path_.send(data, n)) {
    case UdpPath::SendResult::WouldBlock: {
      pending_pkt_.assign(data, data + n);
      send_blocked_ = true;
      auto self = shared_from_this();
      path_.socket().async_wait(asio::ip::udp::socket::wait_write,
                                [self, gen = path_.generation()](std::error_code wec) {
                                  if (gen != self->path_.generation()) return;  // the socket of a path left behind
                                  self->send_blocked_ = false;
                                  if (self->error_ || wec) return;
                                  std::vector<std::uint8_t> p;
                                  p.swap(self->pending_pkt_);
                                  if (self->send_packet(p.data(), p.size())) self->write();
                                });
      return false;
    }
    case UdpPath::SendResult::Refused:
      refused(asio::error::connection_refused);
      return false;
    case UdpPath::SendResult::Sent:
    case UdpPath::SendResult::Failed:  // the packet is dropped: QUIC recovers
      break;
  }
  stats_.sent_packet(n);
  return true;
}

// "Port unreachable" for the connected socket: nothing listens at the peer's
// address any more (a server that stopped or crashed), so the connection is
// over now rather than after the idle time-out.
bool ConnectionImpl::refused(const std::error_code& ec) {
  if (!is_refused(ec)) return false;
  finish(ConnectionError{ConnectionError::TransportError, 0x10, "port unreachable"});
  return true;
}

void ConnectionImpl::recover_path(ngtcp2_tstamp quiet) {
  if (!handshake_done_ || quiet == 0) return;
  const ngtcp2_duration bound = std::max<ngtcp2_duration>(
      static_cast<ngtcp2_duration>(kQuietBeforePathChange.count()) * NGTCP2_MILLISECONDS, 2 * ngtcp2_conn_get_pto(conn_));
  if (quiet < bound) return;
  // What the peer said may have acknowledged enough to send again (then the
  // path never needed changing).
  if (ngtcp2_conn_get_cwnd_left(conn_) >= ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_)) return;
  log::get(kLogger)->debug("nothing heard from {} for {} ms and sending is stuck: changing path",
                           path_.remote().address().to_string(), quiet / NGTCP2_MILLISECONDS);
  change_path();
}

bool ConnectionImpl::change_path() {
  if (error_ || !path_.is_open()) return false;
  std::error_code ec;
  auto fresh = path_.open_fresh(ec);
  if (!fresh) {
    log::get(kLogger)->debug("no new path to {}: {}", path_.remote().address().to_string(), ec.message());
    return false;
  }
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(fresh->local.data());
  path.local.addrlen = static_cast<ngtcp2_socklen>(fresh->local.size());
  path.remote = path_.path()->remote;
  int rv = ngtcp2_conn_initiate_immediate_migration(conn_, &path, now_ts());
  if (rv != 0) {
    // No spare connection id, migration disabled by the peer, handshake not
    // confirmed yet: the connection stays where it is.
    if (ngtcp2_err_is_fatal(rv)) lib_error(rv);
    else log::get(kLogger)->debug("path to {} not changed: {}", path_.remote().address().to_string(), ngtcp2_strerror(rv));
    return false;
  }
  // The old socket goes: what the peer still sends there is lost, and QUIC
  // recovers it on the new path.
  send_blocked_ = false;
  pending_pkt_.clear();
  path_.adopt(std::move(*fresh));
  stats_.path_changed();
  log::get(kLogger)->debug("connection to {} moved to local port {}", path_.remote().address().to_string(),
                           path_.local().port());
  refresh_stats();
  return true;
}

}  // namespace velk::transport
