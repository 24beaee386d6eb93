// A QUIC client connection (ngtcp2 + GnuTLS) driven by an Asio runtime.
//
// One UDP socket and one ngtcp2 connection per `Connection`. Everything runs on
// the executor the connection was created with (a single-threaded runtime):
// received packets are processed, then pending data is written, then the expiry
// timer is re-armed. Streams and connection-level awaitables must be used on
// that executor. `send_datagram`, `close`, `stats`, `max_datagram_size` and
// `set_max_concurrent_uni_streams` may be called from any thread: they queue
// their work and wake the runtime, and never wait on the network.
//
// Lifetime: the connection is closed (application code 0) when the last
// `Connection` handle goes; stream handles hold the connection handle.
#pragma once

#include "transport/buffer_chain.hpp"
#include "transport/clock.hpp"
#include "transport/connection_stats.hpp"
#include "transport/errors.hpp"
#include "transport/tls.hpp"
#include "util/result.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace velk::transport {

// Where connection ids, stateless-reset tokens and ngtcp2's other random bytes
// come from; false when the source failed, which fails the connection (set-up
// with "unable to source randomness"). The default is GnuTLS's nonce generator;
// nullptr restores it. Returns the previous source.
using RandomSource = bool (*)(std::uint8_t* out, std::size_t n);
RandomSource set_random_source(RandomSource source);

// GnuTLS priorities of QUIC sessions (TLS 1.3 with the QUIC cipher suites).
extern const char* const kQuicTlsPriority;

// Client transport and TLS settings of one connection attempt.
struct ClientConfig {
  std::shared_ptr<const TlsClientConfig> tls;
  std::uint64_t initial_max_streams_uni = 20;
  std::uint64_t initial_max_streams_bidi = 100;
  std::uint64_t initial_max_stream_data = 1250000;
  std::uint64_t initial_max_data = 16 * 1024 * 1024;
  // A path that carries nothing back for this long ends the connection
  // (TimedOut); keep-alives go out while it is idle, so only a dead path or
  // a dead peer gets there.
  std::chrono::milliseconds max_idle_timeout{5000};
  std::chrono::milliseconds keep_alive{1000};
  // First retransmission of the handshake after three times this.
  std::chrono::milliseconds initial_rtt{100};
  std::uint64_t max_datagram_frame_size = 65535;
  std::size_t local_cid_length = 1;
  // Where the connection's time comes from; nullptr: steady_clock. (The
  // expiry timer still waits in real time for the difference it computes.)
  std::shared_ptr<const Clock> clock;
};

class Connection;
class ConnectionImpl;
struct StreamState;

class SendStream {
 public:
  SendStream() = default;
  SendStream(SendStream&&) noexcept = default;
  SendStream& operator=(SendStream&&) noexcept;
  ~SendStream();  // finishes the stream unless it was finished or reset

  explicit operator bool() const { return state_ != nullptr; }
  std::int64_t id() const;
  // Queues all bytes; waits only while too much is buffered unsent.
  asio::awaitable<Result<void, WriteError>> write_all(Bytes data);
  asio::awaitable<Result<void, WriteError>> write_all(std::vector<std::uint8_t> data) {
    return write_all(Bytes(std::move(data)));
  }
  // Ends the stream after the queued bytes.
  Result<void, WriteError> finish();
  // Abandons the stream with an application code.
  void reset(std::uint64_t code);
  // Higher priorities are sent first.
  void set_priority(std::int32_t priority);
  std::int32_t priority() const;
  std::size_t unsent_bytes() const;
  // Completes when the peer stopped the stream (its code) or the stream is done.
  asio::awaitable<std::optional<std::uint64_t>> stopped();

 private:
  friend class ConnectionImpl;
  friend class Connection;
  SendStream(std::shared_ptr<Connection> c, std::shared_ptr<StreamState> s) : conn_(std::move(c)), state_(std::move(s)) {}
  void release();
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<StreamState> state_;
};

class RecvStream {
 public:
  RecvStream() = default;
  RecvStream(RecvStream&&) noexcept = default;
  RecvStream& operator=(RecvStream&&) noexcept;
  ~RecvStream();  // stops the stream (code 0) unless it ended

  explicit operator bool() const { return state_ != nullptr; }
  std::int64_t id() const;
  // The next bytes, at most max_len, in order; nullopt at the end of the stream.
  asio::awaitable<Result<std::optional<Bytes>, ReadError>> read_chunk(std::size_t max_len);
  // Asks the peer to stop sending.
  void stop(std::uint64_t code);

 private:
  friend class ConnectionImpl;
  friend class Connection;
  RecvStream(std::shared_ptr<Connection> c, std::shared_ptr<StreamState> s) : conn_(std::move(c)), state_(std::move(s)) {}
  void release();
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<StreamState> state_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Creates a client connection on an already bound UDP socket and starts the
  // handshake; `server_name` is used for SNI and the certificate check.
  // Call on the runtime thread that runs the socket's executor.
  static Result<std::shared_ptr<Connection>, ConnectionError> create(asio::ip::udp::socket socket,
                                                                      const asio::ip::udp::endpoint& remote,
                                                                      const std::string& server_name,
                                                                      const ClientConfig& config);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  asio::any_io_executor executor() const;
  asio::ip::udp::endpoint local_endpoint() const;
  asio::ip::udp::endpoint remote_endpoint() const;

  // Completes when the handshake is done, or with the error that ended the connection.
  asio::awaitable<Result<void, ConnectionError>> handshake();

  asio::awaitable<Result<BiStream, ConnectionError>> open_bi();
  asio::awaitable<Result<SendStream, ConnectionError>> open_uni();
  asio::awaitable<Result<BiStream, ConnectionError>> accept_bi();
  asio::awaitable<Result<RecvStream, ConnectionError>> accept_uni();

  // Thread-safe: queues a datagram and wakes the runtime.
  Result<void, SendDatagramError> send_datagram(Bytes data);
  // The next received datagram.
  asio::awaitable<Result<Bytes, ConnectionError>> read_datagram();
  // Largest datagram payload the peer and path accept now; nullopt when the
  // peer does not take datagrams (or before the handshake).
  std::optional<std::size_t> max_datagram_size() const;

  // Thread-safe: closes with an application code and reason.
  void close(std::uint64_t code, const std::string& reason);
  // Completes with the reason once the connection has ended.
  asio::awaitable<ConnectionError> closed();
  std::optional<ConnectionError> close_reason() const;

  // Moves the connection to a new local UDP port now, with the congestion
  // state of a fresh path; streams and datagrams carry on. Runtime thread
  // only. False (nothing changed) when it cannot be done: before the
  // handshake is confirmed, the peer forbids it, or no spare connection id.
  // The connection does this by itself when the peer is heard again after a
  // silence while its own sending is stuck behind lost packets: the transport's
  // probe back-off would otherwise hold back fresh voice for seconds.
  bool change_path();

  // Thread-safe snapshot.
  ConnectionStats stats() const;
  // Thread-safe: the peer may keep at most n unidirectional streams open at once.
  void set_max_concurrent_uni_streams(std::uint64_t n);

  // Negotiated ALPN protocol.
  std::string alpn() const;

 private:
  friend class SendStream;
  friend class RecvStream;
  friend class ConnectionImpl;
  explicit Connection(std::shared_ptr<ConnectionImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<ConnectionImpl> impl_;
};

}  // namespace velk::transport
