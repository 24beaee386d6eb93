// The inside of a QUIC client connection (see quic.hpp for its handle): the
// QUIC library's connection, its callbacks and the state the handles share.
// Its jobs live in separate files: connection_core.cpp (set-up, the library's
// callbacks, the end of the connection, stream bookkeeping and the expiry
// timer), connection_io.cpp (receiving, sending and changing the path),
// write_loop.cpp (what goes into the next packets), registry.cpp (the
// connections of one runtime and their release when it shuts down).
#pragma once

#include "transport/clock.hpp"
#include "transport/connection_stats.hpp"
#include "transport/datagram_queue.hpp"
#include "transport/quic.hpp"
#include "transport/stream.hpp"
#include "transport/udp_path.hpp"
#include "transport/wake.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace velk::transport {

// False when the process's random source failed: there is no predictable fallback.
bool fill_random(std::uint8_t* p, std::size_t n);

struct ConnectionSet;

class ConnectionImpl : public std::enable_shared_from_this<ConnectionImpl> {
 public:
  ConnectionImpl(asio::ip::udp::socket socket, const asio::ip::udp::endpoint& remote,
                 std::shared_ptr<const Clock> clock)
      : ex_(socket.get_executor()),
        path_(std::move(socket), remote),
        clock_(clock ? std::move(clock) : SteadyClock::instance()),
        timer_(std::in_place, ex_) {}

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
  bool change_path();

  ConnectionError lost() const { return error_ ? *error_ : ConnectionError{}; }
  ngtcp2_tstamp now_ts() const { return clock_->now_ts(); }

  // --- the QUIC library's callbacks
  static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                 const std::uint8_t* data, std::size_t len, void* ud, void* sud);
  static int on_acked(ngtcp2_conn*, std::int64_t, std::uint64_t offset, std::uint64_t len, void*, void* sud);
  static int on_stream_open(ngtcp2_conn*, std::int64_t id, void* ud);
  static int on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* ud,
                             void* sud);
  static int on_stream_reset(ngtcp2_conn*, std::int64_t, std::uint64_t, std::uint64_t code, void*, void* sud);
  static int on_stop_sending(ngtcp2_conn*, std::int64_t, std::uint64_t code, void*, void* sud);
  static int on_handshake_completed(ngtcp2_conn*, void* ud);
  static int on_extend_streams(ngtcp2_conn*, std::uint64_t, void* ud);
  static int on_extend_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void*, void* sud);
  static int on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* ud);
  static int on_lost_datagram(ngtcp2_conn*, std::uint64_t, void* ud);
  static int on_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud);
  static void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx* ctx);
  static int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* ud);
  static int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud);
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<ConnectionImpl*>(ref->user_data)->conn_;
  }

  // --- the path (connection_io.cpp)
  asio::awaitable<void> recv_loop();
  void handle_packet(const std::uint8_t* data, std::size_t n);
  bool send_packet(const std::uint8_t* data, std::size_t n);
  bool refused(const std::error_code& ec);
  // After a batch of packets: was the path down, and is sending stuck?
  void recover_path(ngtcp2_tstamp quiet);

  // --- the expiry timer and the statistics read from the library
  asio::awaitable<void> timer_loop();
  void update_timer();
  void refresh_stats();

  asio::any_io_executor ex_;
  UdpPath path_;  // its socket and the timer are gone once released
  std::shared_ptr<const Clock> clock_;
  std::optional<asio::steady_timer> timer_;
  std::mutex post_mu_;
  std::atomic<bool> released_{false};
  std::shared_ptr<ConnectionSet> set_;  // the context's connections, this one among them
  ngtcp2_tstamp armed_expiry_ = 0;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  std::shared_ptr<const TlsClientConfig> tls_cfg_;
  std::string server_name_;
  bool random_failed_ = false;
  std::set<std::string> cids_;  // local connection ids in use

  bool handshake_done_ = false;
  bool stateless_reset_ = false;
  std::optional<ConnectionError> error_;
  std::atomic<bool> closed_flag_{false};
  // Who waits for what: each wakes only its own waiters (all of them when the connection ends).
  Signal handshake_sig_;  // the handshake's end
  Signal opened_sig_;     // streams opened by the peer, to accept
  Signal credit_sig_;     // more streams of our own allowed
  Signal datagram_sig_;   // a datagram received
  Signal closed_sig_;     // the end of the connection

  std::map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> accept_uni_, accept_bi_;
  std::uint64_t seq_ = 0;

  IncomingDatagrams dgram_rx_;
  OutgoingDatagrams dgram_tx_;
  std::atomic<bool> write_posted_{false};

  // incoming unidirectional stream credit
  std::uint64_t uni_closed_ = 0;
  std::uint64_t uni_credit_ = 0;  // cumulative MAX_STREAMS granted
  std::atomic<std::uint64_t> uni_limit_{20};

  StatsBoard stats_;
  // The number of the next UDP packet, given to the datagrams packed into it.
  std::uint64_t packet_id_ = 1;
  std::atomic<std::size_t> max_dgram_{0};

  std::vector<std::uint8_t> txbuf_ = std::vector<std::uint8_t>(65536);
  std::vector<std::uint8_t> pending_pkt_;
  bool send_blocked_ = false;
  bool in_write_ = false;
  ngtcp2_tstamp last_rx_ts_ = 0;
  std::string alpn_;
};

}  // namespace velk::transport
