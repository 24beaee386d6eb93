#include "transport/quic.hpp"

#include "util/log.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace velk::transport {

namespace {

const char* kLogger = "transport";
constexpr std::size_t kMaxUnsentPerStream = 1 << 20;  // a writer waits above this
// Datagram queues. Outgoing: what waited longer than kDatagramStaleAfter is
// dropped unsent (late voice is worse than none), and the oldest above
// kMaxQueuedDatagramBytes. Incoming (waiting for the room's worker): the
// oldest above kMaxReceivedDatagramBytes. Every drop is counted in the stats.
constexpr std::size_t kMaxQueuedDatagramBytes = 256 * 1024;
constexpr std::chrono::milliseconds kDatagramStaleAfter{100};
constexpr std::size_t kMaxReceivedDatagramBytes = 256 * 1024;
constexpr std::size_t kMaxPacketsPerPass = 64;
// The peer heard again after at least this long (and two probe time-outs)
// without a packet from it, while our own sending is held back by the
// congestion window: the path was down, and everything sent meanwhile is
// lost. Rather than wait for the next probe, whose time-out doubled with every
// unanswered one, the connection moves to a new local port, which starts a
// path with fresh congestion state (the room service sees a new address).
constexpr std::chrono::milliseconds kQuietBeforePathChange{500};
}  // namespace

const char* const kQuicTlsPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1";

namespace {

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

bool gnutls_random(std::uint8_t* p, std::size_t n) { return gnutls_rnd(GNUTLS_RND_NONCE, p, n) == 0; }

std::atomic<RandomSource> g_random_source{gnutls_random};

// False when the source failed: there is no predictable fallback.
bool fill_random(std::uint8_t* p, std::size_t n) { return g_random_source.load()(p, n); }

}  // namespace

RandomSource set_random_source(RandomSource source) {
  return g_random_source.exchange(source ? source : gnutls_random);
}

namespace {

// A wake-up point for coroutines on one strand: waiters re-check their
// condition after every wake-up. A wait that is cancelled from outside throws.
// Each wait brings its own timer, so a signal nobody waits on holds nothing of
// the runtime and may outlive it.
class Signal {
 public:
  void notify() {
    for (auto* t : waiting_) t->cancel();
  }
  asio::awaitable<void> wait() {
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    waiting_.push_back(&timer);
    struct Enlisted {
      std::vector<asio::steady_timer*>& waiting;
      asio::steady_timer* timer;
      ~Enlisted() { waiting.erase(std::find(waiting.begin(), waiting.end(), timer)); }
    } enlisted{waiting_, &timer};
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) throw std::system_error(asio::error::operation_aborted);
  }

 private:
  std::vector<asio::steady_timer*> waiting_;
};

std::string transport_code_name(std::uint64_t code) {
  if (code >= 0x100 && code <= 0x1FF) {
    const char* n = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(code - 0x100));
    return fmt::format("the cryptographic handshake failed: error {}{}", code - 0x100, n ? fmt::format(" ({})", n) : "");
  }
  switch (code) {
    case 0x0: return "the connection is being closed abruptly in the absence of any error";
    case 0x1: return "the endpoint encountered an internal error";
    case 0x2: return "the server refused to accept a new connection";
    case 0x3: return "received more data than permitted in advertised data limits";
    case 0x4: return "received a frame for a stream identifier that exceeded advertised the stream limit";
    case 0x5: return "received a frame for a stream that was not in a state that permitted that frame";
    case 0x6: return "received a STREAM frame or a RESET_STREAM frame containing a different final size";
    case 0x7: return "received a frame that was badly formatted";
    case 0x8: return "received transport parameters that were badly formatted";
    case 0x9: return "the number of connection IDs provided by the peer exceeds the advertised limit";
    case 0xA: return "detected an error with protocol compliance";
    case 0xB: return "received an invalid Retry Token in a client Initial";
    case 0xC: return "the application or application protocol caused the connection to be closed during the handshake";
    case 0xD: return "received more data in CRYPTO frames than can be buffered";
    case 0xE: return "key update error";
    case 0xF: return "the endpoint has reached the confidentiality or integrity limit for the AEAD algorithm";
    case 0x10: return "no viable network path exists";
    default: return fmt::format("unknown error {:#x}", code);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Error texts

std::string ConnectionError::text() const {
  switch (kind) {
    case VersionMismatch: return "peer doesn't implement any supported version";
    case TransportError:
      return reason.empty() ? transport_code_name(code) : fmt::format("{}: {}", transport_code_name(code), reason);
    case ConnectionClosed:
      return reason.empty() ? fmt::format("aborted by peer: {}", transport_code_name(code))
                            : fmt::format("aborted by peer: {}: {}", transport_code_name(code), reason);
    case ApplicationClosed:
      return reason.empty() ? fmt::format("closed by peer: {}", code) : fmt::format("closed by peer: {} ({})", reason, code);
    case Reset: return "reset by peer";
    case TimedOut: return "timed out";
    case LocallyClosed: return "closed";
  }
  return "closed";
}

std::string WriteError::text() const {
  switch (kind) {
    case Stopped: return fmt::format("sending stopped by peer: error {}", code);
    case ConnectionLost: return fmt::format("connection lost: {}", connection.text());
    case ClosedStream: return "closed stream";
  }
  return {};
}

std::string ReadError::text() const {
  switch (kind) {
    case Reset: return fmt::format("stream reset by peer: error {}", code);
    case ConnectionLost: return fmt::format("connection lost: {}", connection.text());
    case ClosedStream: return "closed stream";
  }
  return {};
}

std::string SendDatagramError::text() const {
  switch (kind) {
    case UnsupportedByPeer: return "datagrams not supported by peer";
    case TooLarge: return "datagram too large";
    case ConnectionLost: return fmt::format("connection lost: {}", connection.text());
    case Empty: return "empty datagram";
  }
  return {};
}

// ---------------------------------------------------------------------------
// Stream state (runtime thread only)

struct StreamState {
  StreamState(std::int64_t id, std::uint64_t seq) : id(id), seq(seq) {}

  std::int64_t id;
  std::uint64_t seq;  // send order among streams of equal priority
  bool remote = false;
  bool bidi = false;
  Signal signal;
  bool closed = false;  // ngtcp2 is done with the stream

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
};

// ---------------------------------------------------------------------------
// Connection driver

struct ConnectionSet;

class ConnectionImpl : public std::enable_shared_from_this<ConnectionImpl> {
 public:
  ConnectionImpl(asio::ip::udp::socket socket, const asio::ip::udp::endpoint& remote)
      : ex_(socket.get_executor()), sock_(std::move(socket)), remote_(remote), timer_(std::in_place, ex_) {}

  ~ConnectionImpl();

  std::optional<ConnectionError> init(const std::string& server_name, const ClientConfig& cfg);
  void start();
  // False once released: a thread that reuses the runtime thread's id is not it.
  bool on_runtime() const {
    return !released_.load(std::memory_order_acquire) && std::this_thread::get_id() == runtime_thread_;
  }
  std::thread::id runtime_thread_ = std::this_thread::get_id();

  // Work for the runtime from any thread; dropped once the connection is released.
  template <class F>
  void post(F f) {
    std::lock_guard lk(post_mu_);
    if (released_.load(std::memory_order_relaxed)) return;
    asio::post(ex_, std::move(f));
  }
  // Called while the runtime's context shuts down, with nothing running on
  // it: closes the connection and gives back the socket and the timer. What
  // still holds the connection sees it closed ("closed"), and nothing reaches
  // the context any more.
  void release();
  void enlist();

  // --- runtime-thread operations
  void write();
  void schedule_write();
  void close_app(std::uint64_t code, const std::string& reason);
  void finish(ConnectionError e);
  void lib_error(int rv);
  void stream_consumed(StreamState& s, std::size_t n);
  void release_recv(const std::shared_ptr<StreamState>& s);
  void release_send(const std::shared_ptr<StreamState>& s);
  void reset_send(StreamState& s, std::uint64_t code);
  void stop_recv(StreamState& s, std::uint64_t code);
  void apply_uni_limit();
  std::shared_ptr<StreamState> new_stream(std::int64_t id, bool remote, bool bidi);

  ConnectionError lost() const { return error_ ? *error_ : ConnectionError{}; }

  // --- callbacks
  static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                                 std::size_t len, void* ud, void* sud);
  static int on_acked(ngtcp2_conn*, std::int64_t, std::uint64_t offset, std::uint64_t len, void*, void* sud);
  static int on_stream_open(ngtcp2_conn*, std::int64_t id, void* ud);
  static int on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* ud, void* sud);
  static int on_stream_reset(ngtcp2_conn*, std::int64_t, std::uint64_t, std::uint64_t code, void*, void* sud);
  static int on_stop_sending(ngtcp2_conn*, std::int64_t, std::uint64_t code, void*, void* sud);
  static int on_handshake_completed(ngtcp2_conn*, void* ud);
  static int on_extend_streams(ngtcp2_conn*, std::uint64_t, void* ud);
  static int on_extend_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void*, void* sud);
  static int on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* ud);
  static int on_lost_datagram(ngtcp2_conn*, std::uint64_t, void* ud);
  static int on_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud);
  // ngtcp2 cannot be told of a failure here: the connection ends at its next write.
  static void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx* ctx) {
    if (fill_random(dest, len)) return;
    std::fill(dest, dest + len, std::uint8_t{0});
    static_cast<ConnectionImpl*>(ctx->native_handle)->random_failed_ = true;
  }
  bool random_failed_ = false;
  // Connection ids are short (one byte by default), so a new one is drawn
  // until it differs from every id still in use.
  static int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* ud) {
    auto* self = static_cast<ConnectionImpl*>(ud);
    for (int tries = 0;; ++tries) {
      if (!fill_random(cid->data, cidlen)) return NGTCP2_ERR_CALLBACK_FAILURE;
      cid->datalen = cidlen;
      std::string key(reinterpret_cast<const char*>(cid->data), cidlen);
      if (self->cids_.insert(key).second) break;
      if (tries > 1000) return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    if (!fill_random(token, NGTCP2_STATELESS_RESET_TOKENLEN)) return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
  }
  static int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    static_cast<ConnectionImpl*>(ud)->cids_.erase(std::string(reinterpret_cast<const char*>(cid->data), cid->datalen));
    return 0;
  }
  std::set<std::string> cids_;  // local connection ids in use
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnectionImpl*>(ref->user_data)->conn_; }

  asio::awaitable<void> recv_loop();
  asio::awaitable<void> timer_loop();
  void handle_packet(const std::uint8_t* data, std::size_t n);
  bool send_packet(const std::uint8_t* data, std::size_t n);
  bool refused(const std::error_code& ec);
  // The closing packet: sent once if the socket takes it, whatever the outcome.
  void send_last(const std::uint8_t* data, std::size_t n) {
    std::error_code ec;
    if (sock_) sock_->send(asio::buffer(data, n), 0, ec);
  }
  void update_timer();
  void refresh_stats();
  bool change_path();
  // After a batch of packets: was the path down, and is sending stuck?
  void recover_path(ngtcp2_tstamp quiet);

  asio::any_io_executor ex_;
  std::optional<asio::ip::udp::socket> sock_;  // both absent once released
  asio::ip::udp::endpoint local_;
  asio::ip::udp::endpoint remote_;
  std::optional<asio::steady_timer> timer_;
  std::mutex post_mu_;
  std::atomic<bool> released_{false};
  std::shared_ptr<ConnectionSet> set_;  // the context's connections, this one among them
  ngtcp2_tstamp armed_expiry_ = 0;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  std::shared_ptr<const TlsClientConfig> tls_cfg_;
  ngtcp2_path path_{};
  std::string server_name_;

  bool handshake_done_ = false;
  bool stateless_reset_ = false;
  std::optional<ConnectionError> error_;
  std::atomic<bool> closed_flag_{false};
  std::optional<ConnectionError> error_copy_;  // guarded by stats_mu_ for other threads
  Signal conn_sig_;

  std::map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> accept_uni_, accept_bi_;
  std::uint64_t seq_ = 0;

  std::deque<Bytes> dgram_rx_;
  std::size_t dgram_rx_bytes_ = 0;

  struct QueuedDatagram {
    Bytes data;
    std::chrono::steady_clock::time_point queued;
  };
  std::mutex dgram_mu_;  // guards dgram_tx_ and dgram_tx_bytes_
  std::deque<QueuedDatagram> dgram_tx_;
  std::size_t dgram_tx_bytes_ = 0;
  std::atomic<std::uint64_t> dgram_tx_dropped_{0};
  std::atomic<bool> write_posted_{false};

  // incoming unidirectional stream credit
  std::uint64_t uni_closed_ = 0;
  std::uint64_t uni_credit_ = 0;  // cumulative MAX_STREAMS granted
  std::atomic<std::uint64_t> uni_limit_{20};

  mutable std::mutex stats_mu_;
  ConnectionStats stats_;
  // Datagrams carry the number of the UDP packet they were packed into as their
  // id, so that a lost packet with several datagrams counts as one lost packet.
  std::uint64_t packet_id_ = 1;
  std::uint64_t last_lost_id_ = 0;
  std::uint64_t last_ssthresh_ = UINT64_MAX;
  std::atomic<std::size_t> max_dgram_{0};

  std::vector<std::uint8_t> txbuf_ = std::vector<std::uint8_t>(65536);
  std::vector<std::uint8_t> pending_pkt_;
  bool send_blocked_ = false;
  bool in_write_ = false;
  ngtcp2_tstamp last_rx_ts_ = 0;
  std::uint64_t path_gen_ = 0;  // a new socket per path change
  std::string alpn_;
};

std::optional<ConnectionError> ConnectionImpl::init(const std::string& server_name, const ClientConfig& cfg) {
  server_name_ = server_name;
  tls_cfg_ = cfg.tls;
  std::error_code ec;
  sock_->non_blocking(true, ec);
  sock_->connect(remote_, ec);
  if (ec) return ConnectionError{ConnectionError::TransportError, 0x1, ec.message()};
  local_ = sock_->local_endpoint(ec);

  path_.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(local_.data());
  path_.local.addrlen = static_cast<ngtcp2_socklen>(local_.size());
  path_.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(remote_.data());
  path_.remote.addrlen = static_cast<ngtcp2_socklen>(remote_.size());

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
  cb.extend_max_local_streams_bidi = on_extend_streams;
  cb.extend_max_local_streams_uni = on_extend_streams;
  cb.extend_max_stream_data = on_extend_stream_data;
  cb.rand = on_rand;
  cb.get_new_connection_id = on_new_cid;
  cb.remove_connection_id = on_remove_cid;
  cb.recv_datagram = on_recv_datagram;
  cb.lost_datagram = on_lost_datagram;

  ngtcp2_cid dcid, scid;
  dcid.datalen = 16;
  scid.datalen = cfg.local_cid_length;
  if (!fill_random(dcid.data, dcid.datalen) || !fill_random(scid.data, scid.datalen))
    return ConnectionError{ConnectionError::TransportError, 0x1, "unable to source randomness"};
  cids_.insert(std::string(reinterpret_cast<const char*>(scid.data), scid.datalen));

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.rand_ctx.native_handle = this;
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
  uni_credit_ = cfg.initial_max_streams_uni;
  uni_limit_ = cfg.initial_max_streams_uni;

  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                                  this);
  if (rv != 0) return ConnectionError{ConnectionError::TransportError, 0x1, ngtcp2_strerror(rv)};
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
  ref_.get_conn = get_conn;
  ref_.user_data = this;
  gnutls_session_set_ptr(tls_, &ref_);
  if (!tls_cfg_) return ConnectionError{ConnectionError::TransportError, 0x1, "no TLS configuration"};
  if ((rv = tls_cfg_->configure_session(tls_, server_name)) != 0)
    return ConnectionError{ConnectionError::TransportError, 0x1, gnutls_strerror(rv)};
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  return std::nullopt;
}

// The live connections of one execution context. The context's shutdown (its
// io_context being destroyed, or shut down) releases every one of them before
// the context's other services go.
struct ConnectionSet {
  std::mutex mu;
  std::map<ConnectionImpl*, std::weak_ptr<ConnectionImpl>> live;

  void release_all() {
    std::vector<std::shared_ptr<ConnectionImpl>> conns;
    {
      std::lock_guard lk(mu);
      for (auto& [p, weak] : live)
        if (auto c = weak.lock()) conns.push_back(std::move(c));
    }
    for (auto& c : conns) c->release();
  }
};

namespace {

class ConnectionRegistry final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit ConnectionRegistry(asio::execution_context& context) : asio::execution_context::service(context) {}
  const std::shared_ptr<ConnectionSet> set = std::make_shared<ConnectionSet>();

 private:
  void shutdown() override { set->release_all(); }
};

asio::execution_context::id ConnectionRegistry::id;

}  // namespace

void ConnectionImpl::enlist() {
  set_ = asio::use_service<ConnectionRegistry>(asio::query(ex_, asio::execution::context)).set;
  std::lock_guard lk(set_->mu);
  set_->live.emplace(this, weak_from_this());
}

ConnectionImpl::~ConnectionImpl() {
  if (set_) {
    std::lock_guard lk(set_->mu);
    set_->live.erase(this);
  }
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

void ConnectionImpl::release() {
  {
    std::lock_guard lk(post_mu_);
    released_.store(true, std::memory_order_release);
  }
  if (conn_) {
    close_app(0, "");
  } else {
    finish({ConnectionError::LocallyClosed, 0, {}});
  }
  sock_.reset();
  timer_.reset();
}

void ConnectionImpl::start() {
  auto self = shared_from_this();
  asio::co_spawn(ex_, [self]() { return self->recv_loop(); }, asio::detached);
  asio::co_spawn(ex_, [self]() { return self->timer_loop(); }, asio::detached);
  write();
}

asio::awaitable<void> ConnectionImpl::recv_loop() {
  auto self = shared_from_this();
  std::vector<std::uint8_t> buf(65536);
  while (!error_) {
    std::error_code ec;
    const std::uint64_t gen = path_gen_;
    std::size_t n = co_await sock_->async_receive(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (error_) break;
    if (gen != path_gen_) continue;  // the socket was replaced while this read waited on it
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
    if (refused(ec)) break;
    const ngtcp2_tstamp quiet = last_rx_ts_ ? now_ts() - last_rx_ts_ : 0;
    if (!ec) handle_packet(buf.data(), n);
    // Take what else is queued before answering, so acknowledgements coalesce.
    for (int i = 0; i < 32 && !error_; ++i) {
      n = sock_->receive(asio::buffer(buf), 0, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (refused(ec)) break;
      if (ec) continue;
      handle_packet(buf.data(), n);
    }
    if (!error_) recover_path(quiet);
    if (!error_) write();
  }
}

asio::awaitable<void> ConnectionImpl::timer_loop() {
  auto self = shared_from_this();
  while (!error_) {
    std::error_code ec;
    co_await timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (error_) break;
    if (ec == asio::error::operation_aborted) continue;  // re-armed
    armed_expiry_ = UINT64_MAX;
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
  if (exp == armed_expiry_) return;
  armed_expiry_ = exp;
  if (exp == UINT64_MAX) {
    timer_->expires_at(asio::steady_timer::time_point::max());
  } else {
    ngtcp2_tstamp now = now_ts();
    auto delta = std::chrono::nanoseconds(exp > now ? exp - now : 0);
    timer_->expires_after(delta);
  }
}

void ConnectionImpl::handle_packet(const std::uint8_t* data, std::size_t n) {
  {
    std::lock_guard lk(stats_mu_);
    ++stats_.udp_rx_datagrams;
    stats_.udp_rx_bytes += n;
  }
  last_rx_ts_ = now_ts();
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path_, &pi, data, n, last_rx_ts_);
  if (rv != 0) lib_error(rv);
}

bool ConnectionImpl::send_packet(const std::uint8_t* data, std::size_t n) {
  ++packet_id_;
  std::error_code ec;
  sock_->send(asio::buffer(data, n), 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    pending_pkt_.assign(data, data + n);
    send_blocked_ = true;
    auto self = shared_from_this();
    sock_->async_wait(asio::ip::udp::socket::wait_write, [self, gen = path_gen_](std::error_code wec) {
      if (gen != self->path_gen_) return;  // the socket of a path left behind
      self->send_blocked_ = false;
      if (self->error_ || wec) return;
      std::vector<std::uint8_t> p;
      p.swap(self->pending_pkt_);
      if (self->send_packet(p.data(), p.size())) self->write();
    });
    return false;
  }
  if (refused(ec)) return false;
  std::lock_guard lk(stats_mu_);
  ++stats_.udp_tx_datagrams;
  ++stats_.sent_packets;
  stats_.udp_tx_bytes += n;
  return true;  // other errors drop the packet: QUIC recovers
}

// "Port unreachable" for the connected socket: nothing listens at the peer's
// address any more (a server that stopped or crashed), so the connection is
// over now rather than after the idle time-out.
bool ConnectionImpl::refused(const std::error_code& ec) {
  if (ec != asio::error::connection_refused) return false;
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
                           remote_.address().to_string(), quiet / NGTCP2_MILLISECONDS);
  change_path();
}

bool ConnectionImpl::change_path() {
  if (error_ || !sock_) return false;
  std::error_code ec;
  asio::ip::udp::socket fresh(ex_);
  fresh.open(remote_.protocol(), ec);
  if (!ec) fresh.bind(asio::ip::udp::endpoint(remote_.protocol(), 0), ec);
  if (!ec) fresh.non_blocking(true, ec);
  if (!ec) fresh.connect(remote_, ec);
  asio::ip::udp::endpoint local;
  if (!ec) local = fresh.local_endpoint(ec);
  if (ec) {
    log::get(kLogger)->debug("no new path to {}: {}", remote_.address().to_string(), ec.message());
    return false;
  }
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(local.data());
  path.local.addrlen = static_cast<ngtcp2_socklen>(local.size());
  path.remote = path_.remote;
  int rv = ngtcp2_conn_initiate_immediate_migration(conn_, &path, now_ts());
  if (rv != 0) {
    // No spare connection id, migration disabled by the peer, handshake not
    // confirmed yet: the connection stays where it is.
    if (ngtcp2_err_is_fatal(rv)) lib_error(rv);
    else log::get(kLogger)->debug("path to {} not changed: {}", remote_.address().to_string(), ngtcp2_strerror(rv));
    return false;
  }
  // The old socket goes: what the peer still sends there is lost, and QUIC
  // recovers it on the new path.
  ++path_gen_;
  send_blocked_ = false;
  pending_pkt_.clear();
  sock_->close(ec);
  sock_.emplace(std::move(fresh));
  local_ = local;
  path_.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(local_.data());
  path_.local.addrlen = static_cast<ngtcp2_socklen>(local_.size());
  {
    std::lock_guard lk(stats_mu_);
    ++stats_.path_changes;
  }
  log::get(kLogger)->debug("connection to {} moved to local port {}", remote_.address().to_string(), local_.port());
  refresh_stats();
  return true;
}

void ConnectionImpl::schedule_write() {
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
    if (packets >= kMaxPacketsPerPass) {
      schedule_write();
      break;
    }
    ngtcp2_ssize nwrite = 0;
    // Datagrams first: they carry voice.
    Bytes dgram;
    bool have_dgram = false;
    if (handshake_done_) {
      std::lock_guard lk(dgram_mu_);
      const auto stale = std::chrono::steady_clock::now() - kDatagramStaleAfter;
      while (!dgram_tx_.empty() && dgram_tx_.front().queued < stale) {
        dgram_tx_bytes_ -= dgram_tx_.front().data.size();
        dgram_tx_.pop_front();
        dgram_tx_dropped_.fetch_add(1, std::memory_order_relaxed);
      }
      if (!dgram_tx_.empty()) {
        dgram = dgram_tx_.front().data;
        have_dgram = true;
      }
    }
    if (have_dgram) {
      int accepted = 0;
      ngtcp2_vec v{const_cast<std::uint8_t*>(dgram.data()), dgram.size()};
      nwrite = ngtcp2_conn_writev_datagram(conn_, nullptr, &pi, txbuf_.data(), max_pkt, &accepted,
                                           NGTCP2_WRITE_DATAGRAM_FLAG_MORE, packet_id_, &v, 1, ts);
      bool drop = accepted || nwrite == NGTCP2_ERR_INVALID_ARGUMENT;
      if (drop) {
        std::lock_guard lk(dgram_mu_);
        if (!dgram_tx_.empty()) {
          dgram_tx_bytes_ -= dgram_tx_.front().data.size();
          dgram_tx_.pop_front();
        }
        if (!accepted) dgram_tx_dropped_.fetch_add(1, std::memory_order_relaxed);
      }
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
      if (!best || s->priority > best->priority || (s->priority == best->priority && s->seq < best->seq)) best = s.get();
    }
    if (best) {
      ngtcp2_vec vecs[16];
      std::size_t nvec = 0;
      std::uint64_t off = best->tx_base;
      std::uint64_t covered = 0;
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

void ConnectionImpl::refresh_stats() {
  ngtcp2_conn_info info;
  ngtcp2_conn_get_conn_info(conn_, &info);
  std::lock_guard lk(stats_mu_);
  stats_.cwnd = info.cwnd;
  stats_.rtt = std::chrono::nanoseconds(info.smoothed_rtt);
  if (info.ssthresh != last_ssthresh_) {
    if (info.ssthresh != UINT64_MAX) ++stats_.congestion_events;
    last_ssthresh_ = info.ssthresh;
  }
  if (handshake_done_) {
    const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn_);
    std::size_t limit = 0;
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

void ConnectionImpl::lib_error(int rv) {
  if (error_) return;
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  ConnectionError e;
  bool send_close = true;
  switch (rv) {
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
    case NGTCP2_ERR_IDLE_CLOSE:
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      send_close = false;
      e = ConnectionError::timed_out();
      break;
    case NGTCP2_ERR_DROP_CONN:
      send_close = false;
      e = {ConnectionError::LocallyClosed, 0, {}};
      break;
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
    case NGTCP2_ERR_VERSION_NEGOTIATION_FAILURE:
      send_close = false;
      e = {ConnectionError::VersionMismatch, 0, {}};
      break;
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
    default:
      ngtcp2_ccerr_set_liberr(&ccerr, rv, nullptr, 0);
      e = {ConnectionError::TransportError, ccerr.error_code, ngtcp2_strerror(rv)};
      break;
  }
  if (send_close) {
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, nullptr, &pi, txbuf_.data(), txbuf_.size(), &ccerr,
                                                        now_ts());
    if (n > 0) send_last(txbuf_.data(), static_cast<std::size_t>(n));
  }
  finish(std::move(e));
}

void ConnectionImpl::close_app(std::uint64_t code, const std::string& reason) {
  if (error_) return;
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  ngtcp2_ccerr_set_application_error(&ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                     reason.size());
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(conn_, nullptr, &pi, txbuf_.data(), txbuf_.size(), &ccerr, now_ts());
  if (n > 0) send_last(txbuf_.data(), static_cast<std::size_t>(n));
  finish({ConnectionError::LocallyClosed, code, reason});
}

void ConnectionImpl::finish(ConnectionError e) {
  if (error_) return;
  log::get(kLogger)->debug("connection to {} ended: {}", remote_.address().to_string(), e.text());
  error_ = e;
  {
    std::lock_guard lk(stats_mu_);
    error_copy_ = e;
  }
  closed_flag_ = true;
  max_dgram_ = 0;
  std::error_code ec;
  if (timer_) timer_->cancel();
  if (sock_) sock_->close(ec);
  conn_sig_.notify();
  for (auto& [id, s] : streams_) s->signal.notify();
  for (auto& s : accept_uni_) s->signal.notify();
  for (auto& s : accept_bi_) s->signal.notify();
  {
    std::lock_guard lk(dgram_mu_);
    dgram_tx_.clear();
    dgram_tx_bytes_ = 0;
  }
}

std::shared_ptr<StreamState> ConnectionImpl::new_stream(std::int64_t id, bool remote, bool bidi) {
  auto s = std::make_shared<StreamState>(id, ++seq_);
  s->remote = remote;
  s->bidi = bidi;
  streams_[id] = s;
  ngtcp2_conn_set_stream_user_data(conn_, id, s.get());
  return s;
}

void ConnectionImpl::stream_consumed(StreamState& s, std::size_t n) {
  if (error_ || n == 0) return;
  if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  schedule_write();
}

void ConnectionImpl::release_recv(const std::shared_ptr<StreamState>& s) {
  if (s->rx_released) return;
  s->rx_released = true;
  std::size_t n = s->rx_size;
  s->rx.clear();
  s->rx_size = 0;
  if (!s->rx_fin && !s->rx_reset && !s->closed && !error_) {
    ngtcp2_conn_shutdown_stream_read(conn_, 0, s->id, 0);
  }
  stream_consumed(*s, n);
}

void ConnectionImpl::release_send(const std::shared_ptr<StreamState>& s) {
  if (error_ || s->closed || s->tx_reset || s->stop_code || s->fin_requested) return;
  s->fin_requested = true;
  schedule_write();
}

void ConnectionImpl::reset_send(StreamState& s, std::uint64_t code) {
  if (s.tx_reset) return;
  s.tx_reset = true;
  if (!error_ && !s.closed) ngtcp2_conn_shutdown_stream_write(conn_, 0, s.id, code);
  s.signal.notify();
  schedule_write();
}

void ConnectionImpl::stop_recv(StreamState& s, std::uint64_t code) {
  if (!error_ && !s.closed && !s.rx_fin && !s.rx_reset) ngtcp2_conn_shutdown_stream_read(conn_, 0, s.id, code);
  s.rx_reset = s.rx_reset.value_or(code);
  s.signal.notify();
  schedule_write();
}

void ConnectionImpl::apply_uni_limit() {
  if (error_) return;
  std::uint64_t target = uni_closed_ + uni_limit_.load();
  if (target > uni_credit_) {
    ngtcp2_conn_extend_max_streams_uni(conn_, static_cast<std::size_t>(target - uni_credit_));
    uni_credit_ = target;
    schedule_write();
  }
}

int ConnectionImpl::on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                        const std::uint8_t* data, std::size_t len, void* ud, void* sud) {
  auto* self = static_cast<ConnectionImpl*>(ud);
  auto* s = static_cast<StreamState*>(sud);
  if (!s || s->rx_released) {
    if (len) {
      ngtcp2_conn_extend_max_stream_offset(self->conn_, id, len);
      ngtcp2_conn_extend_max_offset(self->conn_, len);
    }
    return 0;
  }
  if (len) {
    s->rx.push_back(Bytes::copy(data, len));
    s->rx_size += len;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
  s->signal.notify();
  return 0;
}

int ConnectionImpl::on_acked(ngtcp2_conn*, std::int64_t, std::uint64_t offset, std::uint64_t len, void*, void* sud) {
  auto* s = static_cast<StreamState*>(sud);
  if (s) {
    s->acked_to(offset + len);
    s->signal.notify();
  }
  return 0;
}

int ConnectionImpl::on_stream_open(ngtcp2_conn*, std::int64_t id, void* ud) {
  auto* self = static_cast<ConnectionImpl*>(ud);
  bool bidi = (id & 0x2) == 0;
  auto s = self->new_stream(id, true, bidi);
  (bidi ? self->accept_bi_ : self->accept_uni_).push_back(s);
  self->conn_sig_.notify();
  return 0;
}

int ConnectionImpl::on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* ud,
                                    void* sud) {
  auto* self = static_cast<ConnectionImpl*>(ud);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) return 0;
  auto s = it->second;
  s->closed = true;
  if (!s->rx_fin && !s->rx_reset && (s->remote || s->bidi))
    s->rx_reset = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? code : 0;
  if (s->has_send() && !s->fin_sent && !s->tx_reset && !s->stop_code)
    s->stop_code = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? code : 0;
  s->signal.notify();
  self->streams_.erase(it);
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
  self->handshake_done_ = true;
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(self->tls_, &proto) == 0)
    self->alpn_.assign(reinterpret_cast<const char*>(proto.data), proto.size);
  self->refresh_stats();
  self->conn_sig_.notify();
  return 0;
}

int ConnectionImpl::on_extend_streams(ngtcp2_conn*, std::uint64_t, void* ud) {
  static_cast<ConnectionImpl*>(ud)->conn_sig_.notify();
  return 0;
}

int ConnectionImpl::on_extend_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void*, void* sud) {
  if (auto* s = static_cast<StreamState*>(sud)) s->blocked = false;
  return 0;
}

int ConnectionImpl::on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* ud) {
  auto* self = static_cast<ConnectionImpl*>(ud);
  self->dgram_rx_.push_back(Bytes::copy(data, len));
  self->dgram_rx_bytes_ += len;
  std::uint64_t dropped = 0;
  while (self->dgram_rx_bytes_ > kMaxReceivedDatagramBytes && self->dgram_rx_.size() > 1) {
    self->dgram_rx_bytes_ -= self->dgram_rx_.front().size();
    self->dgram_rx_.pop_front();
    ++dropped;
  }
  if (dropped) {
    std::lock_guard lk(self->stats_mu_);
    self->stats_.datagrams_rx_dropped += dropped;
  }
  self->conn_sig_.notify();
  return 0;
}

int ConnectionImpl::on_lost_datagram(ngtcp2_conn*, std::uint64_t dgram_id, void* ud) {
  auto* self = static_cast<ConnectionImpl*>(ud);
  if (dgram_id == self->last_lost_id_) return 0;  // another datagram of a packet counted already
  self->last_lost_id_ = dgram_id;
  std::lock_guard lk(self->stats_mu_);
  ++self->stats_.lost_packets;
  return 0;
}

int ConnectionImpl::on_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  static_cast<ConnectionImpl*>(ud)->stateless_reset_ = true;
  return 0;
}

// ---------------------------------------------------------------------------
// Connection handle

Result<std::shared_ptr<Connection>, ConnectionError> Connection::create(asio::ip::udp::socket socket,
                                                                         const asio::ip::udp::endpoint& remote,
                                                                         const std::string& server_name,
                                                                         const ClientConfig& config) {
  auto impl = std::make_shared<ConnectionImpl>(std::move(socket), remote);
  impl->enlist();
  if (auto err = impl->init(server_name, config)) return Err(std::move(*err));
  impl->start();
  return std::shared_ptr<Connection>(new Connection(std::move(impl)));
}

Connection::~Connection() {
  auto impl = impl_;
  impl->post([impl] { impl->close_app(0, ""); });
}

asio::any_io_executor Connection::executor() const { return impl_->ex_; }
asio::ip::udp::endpoint Connection::local_endpoint() const { return impl_->local_; }
asio::ip::udp::endpoint Connection::remote_endpoint() const { return impl_->remote_; }
std::string Connection::alpn() const { return impl_->alpn_; }

asio::awaitable<Result<void, ConnectionError>> Connection::handshake() {
  auto impl = impl_;
  while (!impl->handshake_done_ && !impl->error_) co_await impl->conn_sig_.wait();
  if (impl->error_) co_return Err(*impl->error_);
  co_return Result<void, ConnectionError>();
}

asio::awaitable<Result<BiStream, ConnectionError>> Connection::open_bi() {
  auto impl = impl_;
  auto self = shared_from_this();
  for (;;) {
    if (impl->error_) co_return Err(*impl->error_);
    std::int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(impl->conn_, &id, nullptr);
    if (rv == 0) {
      auto s = impl->new_stream(id, false, true);
      co_return BiStream{SendStream(self, s), RecvStream(self, s)};
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return Err(ConnectionError{ConnectionError::TransportError, 0x1, ngtcp2_strerror(rv)});
    co_await impl->conn_sig_.wait();
  }
}

asio::awaitable<Result<SendStream, ConnectionError>> Connection::open_uni() {
  auto impl = impl_;
  auto self = shared_from_this();
  for (;;) {
    if (impl->error_) co_return Err(*impl->error_);
    std::int64_t id = -1;
    int rv = ngtcp2_conn_open_uni_stream(impl->conn_, &id, nullptr);
    if (rv == 0) {
      auto s = impl->new_stream(id, false, false);
      co_return SendStream(self, s);
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return Err(ConnectionError{ConnectionError::TransportError, 0x1, ngtcp2_strerror(rv)});
    co_await impl->conn_sig_.wait();
  }
}

asio::awaitable<Result<BiStream, ConnectionError>> Connection::accept_bi() {
  auto impl = impl_;
  auto self = shared_from_this();
  while (impl->accept_bi_.empty() && !impl->error_) co_await impl->conn_sig_.wait();
  if (impl->error_) co_return Err(*impl->error_);
  auto s = impl->accept_bi_.front();
  impl->accept_bi_.pop_front();
  co_return BiStream{SendStream(self, s), RecvStream(self, s)};
}

asio::awaitable<Result<RecvStream, ConnectionError>> Connection::accept_uni() {
  auto impl = impl_;
  auto self = shared_from_this();
  while (impl->accept_uni_.empty() && !impl->error_) co_await impl->conn_sig_.wait();
  if (impl->error_) co_return Err(*impl->error_);
  auto s = impl->accept_uni_.front();
  impl->accept_uni_.pop_front();
  co_return RecvStream(self, s);
}

Result<void, SendDatagramError> Connection::send_datagram(Bytes data) {
  // A DATAGRAM frame must carry at least one byte (the QUIC library asserts on an empty one).
  if (data.empty()) return Err(SendDatagramError{SendDatagramError::Empty, {}});
  if (impl_->closed_flag_) {
    std::lock_guard lk(impl_->stats_mu_);
    return Err(SendDatagramError{SendDatagramError::ConnectionLost, impl_->error_copy_.value_or(ConnectionError{})});
  }
  std::size_t max = impl_->max_dgram_;
  if (max == 0) return Err(SendDatagramError{SendDatagramError::UnsupportedByPeer, {}});
  if (data.size() > max) return Err(SendDatagramError{SendDatagramError::TooLarge, {}});
  {
    std::lock_guard lk(impl_->dgram_mu_);
    impl_->dgram_tx_bytes_ += data.size();
    impl_->dgram_tx_.push_back({std::move(data), std::chrono::steady_clock::now()});
    while (impl_->dgram_tx_bytes_ > kMaxQueuedDatagramBytes && impl_->dgram_tx_.size() > 1) {
      impl_->dgram_tx_bytes_ -= impl_->dgram_tx_.front().data.size();
      impl_->dgram_tx_.pop_front();
      impl_->dgram_tx_dropped_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  impl_->schedule_write();
  return Result<void, SendDatagramError>();
}

asio::awaitable<Result<Bytes, ConnectionError>> Connection::read_datagram() {
  auto impl = impl_;
  while (impl->dgram_rx_.empty() && !impl->error_) co_await impl->conn_sig_.wait();
  if (!impl->dgram_rx_.empty()) {
    Bytes b = std::move(impl->dgram_rx_.front());
    impl->dgram_rx_.pop_front();
    impl->dgram_rx_bytes_ -= b.size();
    co_return b;
  }
  co_return Err(*impl->error_);
}

std::optional<std::size_t> Connection::max_datagram_size() const {
  std::size_t m = impl_->max_dgram_;
  if (m == 0) return std::nullopt;
  return m;
}

void Connection::close(std::uint64_t code, const std::string& reason) {
  auto impl = impl_;
  if (impl->on_runtime()) {
    impl->close_app(code, reason);
    return;
  }
  impl->post([impl, code, reason] { impl->close_app(code, reason); });
}

asio::awaitable<ConnectionError> Connection::closed() {
  auto impl = impl_;
  while (!impl->error_) co_await impl->conn_sig_.wait();
  co_return *impl->error_;
}

std::optional<ConnectionError> Connection::close_reason() const {
  std::lock_guard lk(impl_->stats_mu_);
  return impl_->error_copy_;
}

bool Connection::change_path() {
  const bool changed = impl_->change_path();
  if (changed) impl_->write();
  return changed;
}

ConnectionStats Connection::stats() const {
  std::lock_guard lk(impl_->stats_mu_);
  ConnectionStats s = impl_->stats_;
  s.datagrams_tx_dropped = impl_->dgram_tx_dropped_.load(std::memory_order_relaxed);
  return s;
}

void Connection::set_max_concurrent_uni_streams(std::uint64_t n) {
  impl_->uni_limit_ = n;
  auto impl = impl_;
  if (impl->on_runtime()) {
    impl->apply_uni_limit();
    return;
  }
  impl->post([impl] { impl->apply_uni_limit(); });
}

// ---------------------------------------------------------------------------
// Streams

SendStream& SendStream::operator=(SendStream&& o) noexcept {
  if (this != &o) {
    release();
    conn_ = std::move(o.conn_);
    state_ = std::move(o.state_);
  }
  return *this;
}

SendStream::~SendStream() { release(); }

void SendStream::release() {
  if (!state_) return;
  auto impl = conn_->impl_;
  auto s = std::move(state_);
  if (impl->on_runtime())
    impl->release_send(s);
  else
    impl->post([impl, s] { impl->release_send(s); });
  conn_.reset();
}

std::int64_t SendStream::id() const { return state_ ? state_->id : -1; }

asio::awaitable<Result<void, WriteError>> SendStream::write_all(Bytes data) {
  auto s = state_;
  auto impl = conn_->impl_;
  if (!s) co_return Err(WriteError{WriteError::ClosedStream});
  for (;;) {
    if (s->stop_code) co_return Err(WriteError{WriteError::Stopped, *s->stop_code});
    if (impl->error_) co_return Err(WriteError{WriteError::ConnectionLost, 0, *impl->error_});
    if (s->tx_reset || s->fin_requested || s->closed) co_return Err(WriteError{WriteError::ClosedStream});
    if (s->unsent() < kMaxUnsentPerStream) break;
    co_await s->signal.wait();
  }
  if (!data.empty()) {
    s->tx_end += data.size();
    s->tx.push_back(std::move(data));
    impl->schedule_write();
  }
  co_return Result<void, WriteError>();
}

Result<void, WriteError> SendStream::finish() {
  if (!state_) return Err(WriteError{WriteError::ClosedStream});
  auto impl = conn_->impl_;
  if (state_->stop_code) return Err(WriteError{WriteError::Stopped, *state_->stop_code});
  if (impl->error_) return Err(WriteError{WriteError::ConnectionLost, 0, *impl->error_});
  if (state_->tx_reset || state_->fin_requested || state_->closed) return Err(WriteError{WriteError::ClosedStream});
  state_->fin_requested = true;
  impl->schedule_write();
  return Result<void, WriteError>();
}

void SendStream::reset(std::uint64_t code) {
  if (state_) conn_->impl_->reset_send(*state_, code);
}

void SendStream::set_priority(std::int32_t priority) {
  if (state_) state_->priority = priority;
}

std::int32_t SendStream::priority() const { return state_ ? state_->priority : 0; }

std::size_t SendStream::unsent_bytes() const { return state_ ? state_->unsent() : 0; }

asio::awaitable<std::optional<std::uint64_t>> SendStream::stopped() {
  auto s = state_;
  auto impl = conn_ ? conn_->impl_ : nullptr;
  if (!s) co_return std::nullopt;
  while (!s->stop_code && !impl->error_ && !s->closed && !s->tx_reset) co_await s->signal.wait();
  co_return s->stop_code;
}

RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
  if (this != &o) {
    release();
    conn_ = std::move(o.conn_);
    state_ = std::move(o.state_);
  }
  return *this;
}

RecvStream::~RecvStream() { release(); }

void RecvStream::release() {
  if (!state_) return;
  auto impl = conn_->impl_;
  auto s = std::move(state_);
  if (impl->on_runtime())
    impl->release_recv(s);
  else
    impl->post([impl, s] { impl->release_recv(s); });
  conn_.reset();
}

std::int64_t RecvStream::id() const { return state_ ? state_->id : -1; }

asio::awaitable<Result<std::optional<Bytes>, ReadError>> RecvStream::read_chunk(std::size_t max_len) {
  auto s = state_;
  if (!s) co_return Err(ReadError{ReadError::ClosedStream});
  auto impl = conn_->impl_;
  for (;;) {
    if (!s->rx.empty()) {
      Bytes& front = s->rx.front();
      Bytes out;
      if (front.size() <= max_len) {
        out = std::move(front);
        s->rx.pop_front();
      } else {
        out = front.slice(0, max_len);
        front = front.slice(max_len, front.size() - max_len);
      }
      s->rx_size -= out.size();
      impl->stream_consumed(*s, out.size());
      co_return std::optional<Bytes>(std::move(out));
    }
    if (s->rx_fin) co_return std::optional<Bytes>();
    if (s->rx_reset) co_return Err(ReadError{ReadError::Reset, *s->rx_reset});
    if (impl->error_) co_return Err(ReadError{ReadError::ConnectionLost, 0, *impl->error_});
    if (s->rx_released) co_return Err(ReadError{ReadError::ClosedStream});
    co_await s->signal.wait();
  }
}

void RecvStream::stop(std::uint64_t code) {
  if (state_) conn_->impl_->stop_recv(*state_, code);
}

}  // namespace velk::transport
