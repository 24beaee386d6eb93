/*
 * Runs one QUIC client connection on ngtcp2 with GnuTLS. init creates the library connection and
 * TLS session, and start spawns the receive and timer loops and then calls write(). Static
 * callbacks turn library events into StreamState fields and signal notifications. A connection
 * ends through lib_error or close_app, which may send a final close packet and then call finish.
 * finish records the error once, closes the path and wakes every waiter. Stream methods return
 * flow-control credit and shut down stream directions as the application consumes, releases or
 * resets them. Random bytes come from one process-wide source that can be replaced.
 */
#include "transport/connection_impl.hpp"

#include "util/log.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>

namespace velk::transport {

namespace {
const char* kLogger = "transport";
}  // namespace

// Limits GnuTLS to TLS 1.3 with the listed AEAD ciphers and key-exchange groups, and disables the
// middlebox compatibility mode.
const char* const kQuicTlsPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1";

namespace {

// gnutls_rnd returns 0 on success, so any nonzero result counts as failure.
bool gnutls_random(std::uint8_t* p, std::size_t n) { return gnutls_rnd(GNUTLS_RND_NONCE, p, n) == 0; }

// An atomic function pointer lets a test swap the source from any thread.
std::atomic<RandomSource> g_random_source{gnutls_random};

}  // namespace

bool fill_random(std::uint8_t* p, std::size_t n) { return g_random_source.load()(p, n); }

// A null source restores the GnuTLS one. The previous source is returned so that the caller can
// put it back.
RandomSource set_random_source(RandomSource source) {
  return g_random_source.exchange(source ? source : gnutls_random);
}

// ---------------------------------------------------------------------------
// Set-up

std::optional<ConnectionError> ConnectionImpl::init(const std::string& server_name, const ClientConfig& cfg) {
  // Every failure in init is reported as TransportError with code 0x1.
  server_name_ = server_name;
  tls_cfg_ = cfg.tls;
  if (std::error_code ec = path_.connect()) return ConnectionError{ConnectionError::TransportError, 0x1, ec.message()};

  // The struct is zero-initialised, so any callback not assigned stays null. The ngtcp2_crypto
  // helpers handle keys and packet protection. The members assigned below handle streams,
  // datagrams, ids and randomness.
  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.handshake_completed = on_handshake_completed;
  cb.recv_stream_data = on_recv_stream_data;
  cb.acked_stream_data_offset = on_acked;
  cb.stream_open = on_stream_open;
  cb.stream_close = on_stream_close;
  cb.stream_reset = on_stream_reset;
  cb.stream_stop_sending = on_stop_sending;
  cb.recv_stateless_reset = on_stateless_reset;
  // Both stream kinds share one handler, which only wakes waiters for stream credit.
  cb.extend_max_local_streams_bidi = on_extend_streams;
  cb.extend_max_local_streams_uni = on_extend_streams;
  cb.extend_max_stream_data = on_extend_stream_data;
  cb.rand = on_rand;
  cb.get_new_connection_id = on_new_cid;
  cb.remove_connection_id = on_remove_cid;
  cb.recv_datagram = on_recv_datagram;
  cb.lost_datagram = on_lost_datagram;

  // The destination id is always 16 random bytes, and the source id length comes from the config.
  // The source id goes into cids_ so that on_new_cid never issues it again.
  ngtcp2_cid dcid, scid;
  dcid.datalen = 16;
  scid.datalen = cfg.local_cid_length;
  if (!fill_random(dcid.data, dcid.datalen) || !fill_random(scid.data, scid.datalen))
    return ConnectionError{ConnectionError::TransportError, 0x1, "unable to source randomness"};
  cids_.insert(std::string(reinterpret_cast<const char*>(scid.data), scid.datalen));

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  // on_rand receives this pointer through rand_ctx so that it can flag a failure on this
  // connection.
  settings.rand_ctx.native_handle = this;
  // Milliseconds become library nanoseconds: 100 ms gives 100 * NGTCP2_MILLISECONDS = 100,000,000.
  settings.initial_rtt = static_cast<ngtcp2_duration>(cfg.initial_rtt.count()) * NGTCP2_MILLISECONDS;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = cfg.initial_max_stream_data;
  params.initial_max_stream_data_bidi_remote = cfg.initial_max_stream_data;
  params.initial_max_stream_data_uni = cfg.initial_max_stream_data;
  params.initial_max_data = cfg.initial_max_data;
  params.initial_max_streams_bidi = cfg.initial_max_streams_bidi;
  params.initial_max_streams_uni = cfg.initial_max_streams_uni;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(cfg.max_idle_timeout.count()) * NGTCP2_MILLISECONDS;
  params.max_datagram_frame_size = cfg.max_datagram_frame_size;
  // uni_credit_ is the total of peer unidirectional streams granted so far. uni_limit_ is how many
  // may be open at once. apply_uni_limit keeps the two in line.
  uni_credit_ = cfg.initial_max_streams_uni;
  uni_limit_ = cfg.initial_max_streams_uni;

  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, path_.path(), NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                                  this);
  if (rv != 0) return ConnectionError{ConnectionError::TransportError, 0x1, ngtcp2_strerror(rv)};
  // on_rand cannot fail the library call, so its flag is checked right after creation.
  if (random_failed_) return ConnectionError{ConnectionError::TransportError, 0x1, "unable to source randomness"};
  ngtcp2_conn_set_keep_alive_timeout(conn_, static_cast<ngtcp2_duration>(cfg.keep_alive.count()) * NGTCP2_MILLISECONDS);

  if ((rv = gnutls_init(&tls_, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA)) != 0) {
    tls_ = nullptr;
    return ConnectionError{ConnectionError::TransportError, 0x1, gnutls_strerror(rv)};
  }
  if ((rv = gnutls_priority_set_direct(tls_, kQuicTlsPriority, nullptr)) != 0)
    return ConnectionError{ConnectionError::TransportError, 0x1, gnutls_strerror(rv)};
  if (ngtcp2_crypto_gnutls_configure_client_session(tls_) != 0)
    return ConnectionError{ConnectionError::TransportError, 0x1, "failed to configure the TLS session for QUIC"};
  // The GnuTLS session pointer must be an ngtcp2_crypto_conn_ref. ngtcp2's GnuTLS glue reads it to
  // find conn_ through get_conn.
  ref_.get_conn = get_conn;
  ref_.user_data = this;
  gnutls_session_set_ptr(tls_, &ref_);
  // When this fails, the library connection and the TLS session have already been created.
  if (!tls_cfg_) return ConnectionError{ConnectionError::TransportError, 0x1, "no TLS configuration"};
  if ((rv = tls_cfg_->configure_session(tls_, server_name)) != 0)
    return ConnectionError{ConnectionError::TransportError, 0x1, gnutls_strerror(rv)};
  // Links the TLS session to conn_, which the ngtcp2_crypto callbacks use.
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  return std::nullopt;
}

// The live connections of one execution context. The context's shutdown (its
// io_context being destroyed, or shut down) releases every one of them before
// the context's other services go.

void ConnectionImpl::start() {
  // Each loop captures self, which keeps the connection alive while it runs. write() is called
  // directly once both loops have been spawned.
  auto self = shared_from_this();
  asio::co_spawn(ex_, [self]() { return self->recv_loop(); }, asio::detached);
  asio::co_spawn(ex_, [self]() { return self->timer_loop(); }, asio::detached);
  write();
}

// ---------------------------------------------------------------------------
// The expiry timer and what the library reports

asio::awaitable<void> ConnectionImpl::timer_loop() {
  // The local copy of self keeps the object alive across every suspension.
  auto self = shared_from_this();
  while (!error_) {
    std::error_code ec;
    co_await timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (error_) break;
    // Changing the timer's expiry cancels the pending wait, so an abort only means it was re-armed
    // and the loop waits again.
    if (ec == asio::error::operation_aborted) continue;  // re-armed
    // The armed value is reset before handling, so an update_timer call during write() sees a
    // change and re-arms the timer.
    armed_expiry_ = UINT64_MAX;
    // A library error ends the connection through lib_error, and the loop stops.
    int rv = ngtcp2_conn_handle_expiry(conn_, now_ts());
    if (rv != 0) {
      lib_error(rv);
      break;
    }
    write();
    if (armed_expiry_ == UINT64_MAX) {  // nothing re-armed the timer: wait for the next change
      update_timer();
    }
  }
}

void ConnectionImpl::update_timer() {
  if (error_) return;
  ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(conn_);
  // An unchanged expiry is left alone, because re-arming would abort the current wait for nothing.
  if (exp == armed_expiry_) return;
  armed_expiry_ = exp;
  if (exp == UINT64_MAX) {
    timer_->expires_at(asio::steady_timer::time_point::max());
  } else {
    ngtcp2_tstamp now = now_ts();
    // Example: an expiry 5,000,000 ns ahead arms 5 ms. A past expiry clamps to 0 and completes at
    // once. UINT64_MAX means no deadline and parks the timer at max.
    auto delta = std::chrono::nanoseconds(exp > now ? exp - now : 0);
    timer_->expires_after(delta);
  }
}

void ConnectionImpl::refresh_stats() {
  ngtcp2_conn_info info;
  ngtcp2_conn_get_conn_info(conn_, &info);
  stats_.congestion(info.cwnd, info.ssthresh, std::chrono::nanoseconds(info.smoothed_rtt));
  if (handshake_done_) {
    const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn_);
    std::size_t limit = 0;
    // Example: a UDP payload of 1200 and an 8-byte destination id give an overhead of 32 and a
    // limit of 1168. With a peer max_datagram_frame_size of 1000, the limit is min(1168, 997) =
    // 997. A peer value below 4, or none, gives 0. Before the handshake, max_dgram_ is not
    // touched.
    if (rp && rp->max_datagram_frame_size > 0) {
      std::size_t udp = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
      std::size_t overhead = 1 + ngtcp2_conn_get_dcid(conn_)->datalen + 4 + 16 + 1 + 2;
      limit = udp > overhead ? udp - overhead : 0;
      if (rp->max_datagram_frame_size < 4) limit = 0;
      else limit = std::min<std::size_t>(limit, rp->max_datagram_frame_size - 3);
    }
    max_dgram_ = limit;
  }
}

// ---------------------------------------------------------------------------
// The end of the connection

void ConnectionImpl::lib_error(int rv) {
  // Only the first end counts. Later calls change nothing.
  if (error_) return;
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  ConnectionError e;
  bool send_close = true;
  switch (rv) {
    // The connection is already closing or draining, so nothing is sent. A stateless reset seen
    // earlier reports Reset. Otherwise the peer's close type chooses between an application and a
    // transport close.
    case NGTCP2_ERR_DRAINING:
    case NGTCP2_ERR_CLOSING: {
      send_close = false;
      const ngtcp2_ccerr* r = ngtcp2_conn_get_ccerr(conn_);
      if (stateless_reset_) {
        e = {ConnectionError::Reset, 0, {}};
      } else {
        std::string reason(reinterpret_cast<const char*>(r->reason), r->reasonlen);
        if (r->type == NGTCP2_CCERR_TYPE_APPLICATION)
          e = {ConnectionError::ApplicationClosed, r->error_code, reason};
        else
          e = {ConnectionError::ConnectionClosed, r->error_code, reason};
      }
      break;
    }
    // Idle and handshake timeouts end without a close packet, reported as timed_out.
    case NGTCP2_ERR_IDLE_CLOSE:
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      send_close = false;
      e = ConnectionError::timed_out();
      break;
    // Dropping ends the connection silently, reported as a local close.
    case NGTCP2_ERR_DROP_CONN:
      send_close = false;
      e = {ConnectionError::LocallyClosed, 0, {}};
      break;
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
    case NGTCP2_ERR_VERSION_NEGOTIATION_FAILURE:
      send_close = false;
      e = {ConnectionError::VersionMismatch, 0, {}};
      break;
    // The TLS alert goes into the close frame. The reason prefers the certificate verification
    // failure, then GnuTLS's name for the alert, then fixed text.
    case NGTCP2_ERR_CRYPTO: {
      std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
      ngtcp2_ccerr_set_tls_alert(&ccerr, alert, nullptr, 0);
      std::string reason = TlsClientConfig::verification_failure(tls_);
      if (reason.empty()) {
        const char* n = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
        reason = n ? n : "handshake failure";
      }
      e = {ConnectionError::TransportError, ccerr.error_code, reason};
      break;
    }
    // ngtcp2 turns the library error into a transport error code for the close frame.
    default:
      ngtcp2_ccerr_set_liberr(&ccerr, rv, nullptr, 0);
      e = {ConnectionError::TransportError, ccerr.error_code, ngtcp2_strerror(rv)};
      break;
  }
  // One close packet is written into txbuf_ and sent before finish closes the path. A result of
  // zero or less sends nothing.
  if (send_close) {
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, nullptr, &pi, txbuf_.data(), txbuf_.size(), &ccerr,
                                                        now_ts());
    if (n > 0) path_.send_last(txbuf_.data(), static_cast<std::size_t>(n));
  }
  finish(std::move(e));
}

// Sends an application close carrying code and reason, then records a local close with the same
// code. It must come before finish, which closes the path.
void ConnectionImpl::close_app(std::uint64_t code, const std::string& reason) {
  if (error_) return;
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  ngtcp2_ccerr_set_application_error(&ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                     reason.size());
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(conn_, nullptr, &pi, txbuf_.data(), txbuf_.size(), &ccerr, now_ts());
  if (n > 0) path_.send_last(txbuf_.data(), static_cast<std::size_t>(n));
  finish({ConnectionError::LocallyClosed, code, reason});
}

void ConnectionImpl::finish(ConnectionError e) {
  // error_ is set here, so the guards on error_ make all later work a no-op.
  if (error_) return;
  log::get(kLogger)->debug("connection to {} ended: {}", path_.remote().address().to_string(), e.text());
  error_ = e;
  stats_.ended(e);
  closed_flag_ = true;
  // A zero datagram limit and the cleared send queue stop any further datagrams.
  max_dgram_ = 0;
  std::error_code ec;
  if (timer_) timer_->cancel();
  if (path_.is_open()) path_.close();
  // Every waiter is woken, including each stream's own signal, so that each one observes error_.
  handshake_sig_.notify();
  opened_sig_.notify();
  credit_sig_.notify();
  datagram_sig_.notify();
  closed_sig_.notify();
  for (auto& [id, s] : streams_) s->signal.notify();
  for (auto& s : accept_uni_) s->signal.notify();
  for (auto& s : accept_bi_) s->signal.notify();
  dgram_tx_.clear();
}

// ---------------------------------------------------------------------------
// Stream bookkeeping

std::shared_ptr<StreamState> ConnectionImpl::new_stream(std::int64_t id, bool remote, bool bidi) {
  // seq_ gives every stream a rising sequence number.
  auto s = std::make_shared<StreamState>(id, ++seq_);
  s->remote = remote;
  s->bidi = bidi;
  streams_[id] = s;
  // The callbacks cast the library's stream user data back to this StreamState. streams_ holds the
  // owning pointer until on_stream_close.
  ngtcp2_conn_set_stream_user_data(conn_, id, s.get());
  return s;
}

void ConnectionImpl::stream_consumed(StreamState& s, std::size_t n) {
  if (error_ || n == 0) return;
  // Credit goes back to both windows. The stream window is skipped once the stream is closed, but
  // the connection window is always extended.
  if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  schedule_write();
}

void ConnectionImpl::release_recv(const std::shared_ptr<StreamState>& s) {
  // Runs once. Buffered data is dropped and its byte count is returned as credit.
  if (s->rx_released) return;
  s->rx_released = true;
  std::size_t n = s->rx_size;
  s->rx.clear();
  s->rx_size = 0;
  // A stream that can still receive is told to stop with code 0. Data that arrives later is
  // dropped and credited at once in on_recv_stream_data.
  if (!s->rx_fin && !s->rx_reset && !s->closed && !error_) {
    ngtcp2_conn_shutdown_stream_read(conn_, 0, s->id, 0);
  }
  stream_consumed(*s, n);
}

void ConnectionImpl::release_send(const std::shared_ptr<StreamState>& s) {
  // No-op when the stream already ended in any way or a FIN was already requested. Otherwise it
  // sets the flag and schedules a write.
  if (error_ || s->closed || s->tx_reset || s->stop_code || s->fin_requested) return;
  s->fin_requested = true;
  schedule_write();
}

void ConnectionImpl::reset_send(StreamState& s, std::uint64_t code) {
  // Runs once. The library is told only while the connection and stream are open, but waiters are
  // always woken.
  if (s.tx_reset) return;
  s.tx_reset = true;
  if (!error_ && !s.closed) ngtcp2_conn_shutdown_stream_write(conn_, 0, s.id, code);
  s.signal.notify();
  schedule_write();
}

void ConnectionImpl::stop_recv(StreamState& s, std::uint64_t code) {
  if (!error_ && !s.closed && !s.rx_fin && !s.rx_reset) ngtcp2_conn_shutdown_stream_read(conn_, 0, s.id, code);
  // value_or keeps the first code when a reset was already recorded.
  s.rx_reset = s.rx_reset.value_or(code);
  s.signal.notify();
  schedule_write();
}

void ConnectionImpl::apply_uni_limit() {
  if (error_) return;
  // Example: a limit of 20 with 5 peer streams closed gives a target of 25. From a credit of 20
  // that grants 5 more. Lowering uni_limit_ grants nothing, and credit never shrinks.
  std::uint64_t target = uni_closed_ + uni_limit_.load();
  if (target > uni_credit_) {
    ngtcp2_conn_extend_max_streams_uni(conn_, static_cast<std::size_t>(target - uni_credit_));
    uni_credit_ = target;
    schedule_write();
  }
}

// ---------------------------------------------------------------------------
// Callbacks

int ConnectionImpl::on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                        const std::uint8_t* data, std::size_t len, void* ud, void* sud) {
  auto* self = static_cast<ConnectionImpl*>(ud);
  auto* s = static_cast<StreamState*>(sud);
  // Data for an unknown or released stream is dropped, but its credit is returned at once so that
  // the peer is not held up.
  if (!s || s->rx_released) {
    if (len) {
      ngtcp2_conn_extend_max_stream_offset(self->conn_, id, len);
      ngtcp2_conn_extend_max_offset(self->conn_, len);
    }
    return 0;
  }
  // The bytes are copied, because the library's buffer is only lent for the callback.
  if (len) s->received(Bytes::copy(data, len));
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
  s->signal.notify();
  return 0;
}

int ConnectionImpl::on_acked(ngtcp2_conn*, std::int64_t, std::uint64_t offset, std::uint64_t len, void*, void* sud) {
  auto* s = static_cast<StreamState*>(sud);
  if (s) {
    // The acknowledged range ends at offset + len: offset 100 with len 50 means acknowledged up to
    // 150.
    s->acked_to(offset + len);
    s->signal.notify();
  }
  return 0;
}

int ConnectionImpl::on_stream_open(ngtcp2_conn*, std::int64_t id, void* ud) {
  auto* self = static_cast<ConnectionImpl*>(ud);
  // Bit 0x2 of a QUIC stream id marks a unidirectional stream. Server stream 1 is bidirectional
  // and server stream 3 is unidirectional.
  bool bidi = (id & 0x2) == 0;
  auto s = self->new_stream(id, true, bidi);
  (bidi ? self->accept_bi_ : self->accept_uni_).push_back(s);
  self->opened_sig_.notify();
  return 0;
}

int ConnectionImpl::on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* ud,
                                    void* sud) {
  auto* self = static_cast<ConnectionImpl*>(ud);
  // Streams the map no longer holds are ignored.
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) return 0;
  auto s = it->second;
  s->closed = true;
  // A receive side that had not ended counts as reset, with the application code when one was set
  // and 0 otherwise.
  if (!s->rx_fin && !s->rx_reset && (s->remote || s->bidi))
    s->rx_reset = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? code : 0;
  // The same applies to a send side that had neither finished nor been reset or stopped.
  if (s->has_send() && !s->fin_sent && !s->tx_reset && !s->stop_code)
    s->stop_code = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? code : 0;
  s->signal.notify();
  self->streams_.erase(it);
  // Closing a peer unidirectional stream frees one slot under uni_limit_. A peer bidirectional
  // stream hands one stream straight back. Locally opened streams grant nothing.
  if (s->remote && !s->bidi) {
    ++self->uni_closed_;
    self->apply_uni_limit();
  } else if (s->remote && s->bidi) {
    ngtcp2_conn_extend_max_streams_bidi(self->conn_, 1);
  }
  return 0;
}

int ConnectionImpl::on_stream_reset(ngtcp2_conn*, std::int64_t, std::uint64_t, std::uint64_t code, void*, void* sud) {
  auto* s = static_cast<StreamState*>(sud);
  if (s && !s->rx_reset) {
    s->rx_reset = code;
    s->signal.notify();
  }
  return 0;
}

int ConnectionImpl::on_stop_sending(ngtcp2_conn*, std::int64_t, std::uint64_t code, void*, void* sud) {
  auto* s = static_cast<StreamState*>(sud);
  if (s && !s->stop_code) {
    s->stop_code = code;
    s->signal.notify();
  }
  return 0;
}

int ConnectionImpl::on_handshake_completed(ngtcp2_conn*, void* ud) {
  auto* self = static_cast<ConnectionImpl*>(ud);
  // The ALPN is read here because it is known only once the handshake is done. refresh_stats can
  // now compute the datagram limit from the peer's parameters.
  self->handshake_done_ = true;
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(self->tls_, &proto) == 0)
    self->alpn_.assign(reinterpret_cast<const char*>(proto.data), proto.size);
  self->refresh_stats();
  self->handshake_sig_.notify();
  return 0;
}

int ConnectionImpl::on_extend_streams(ngtcp2_conn*, std::uint64_t, void* ud) {
  static_cast<ConnectionImpl*>(ud)->credit_sig_.notify();
  return 0;
}

int ConnectionImpl::on_extend_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void*, void* sud) {
  // More send credit on the stream clears its blocked flag.
  if (auto* s = static_cast<StreamState*>(sud)) s->blocked = false;
  return 0;
}

int ConnectionImpl::on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* ud) {
  auto* self = static_cast<ConnectionImpl*>(ud);
  // The result of push is reported as received datagrams dropped.
  self->stats_.received_datagrams_dropped(self->dgram_rx_.push(Bytes::copy(data, len)));
  self->datagram_sig_.notify();
  return 0;
}

int ConnectionImpl::on_lost_datagram(ngtcp2_conn*, std::uint64_t dgram_id, void* ud) {
  auto* self = static_cast<ConnectionImpl*>(ud);
  self->stats_.datagram_lost(dgram_id);
  return 0;
}

// The library cannot be told of a failure here: the connection ends at its next write.
void ConnectionImpl::on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx* ctx) {
  if (fill_random(dest, len)) return;
  // Zeros are written so that the output is defined. init and the write path read the flag.
  std::fill(dest, dest + len, std::uint8_t{0});
  static_cast<ConnectionImpl*>(ctx->native_handle)->random_failed_ = true;
}

// Connection ids are short (one byte by default), so a new one is drawn
// until it differs from every id still in use.
int ConnectionImpl::on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* ud) {
  auto* self = static_cast<ConnectionImpl*>(ud);
  // Each draw is reserved through cids_.insert. After 1002 failed draws, or any randomness
  // failure, the callback fails.
  for (int tries = 0;; ++tries) {
    if (!fill_random(cid->data, cidlen)) return NGTCP2_ERR_CALLBACK_FAILURE;
    cid->datalen = cidlen;
    std::string key(reinterpret_cast<const char*>(cid->data), cidlen);
    if (self->cids_.insert(key).second) break;
    if (tries > 1000) return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // The reset token is drawn fresh for every id.
  if (!fill_random(token, NGTCP2_STATELESS_RESET_TOKENLEN)) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int ConnectionImpl::on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  // A removed id can be issued again.
  static_cast<ConnectionImpl*>(ud)->cids_.erase(std::string(reinterpret_cast<const char*>(cid->data), cid->datalen));
  return 0;
}

int ConnectionImpl::on_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  // Only sets a flag. lib_error reads it when the library reports closing or draining and reports
  // Reset instead of the peer's close.
  static_cast<ConnectionImpl*>(ud)->stateless_reset_ = true;
  return 0;
}

}  // namespace velk::transport
