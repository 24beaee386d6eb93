// The connection pool: one runtime thread ("velk connection pool") running a
// single-threaded Asio io_context for all network work of its rooms, the
// table of its QUIC connections, and the opening of room sessions.
#pragma once

#include "protocol/api.hpp"
#include "protocol/uri.hpp"
#include "room/errors.hpp"
#include "transport/connect.hpp"
#include "transport/quic.hpp"
#include "transport/webtransport.hpp"
#include "util/result.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <variant>

namespace velk::room {

// What identifies the server to connect to.
struct ConnectionKey {
  std::string customer;
  protocol::Uri uri;
  bool allow_invalid_certificates = false;
  bool allow_invalid_hostnames = false;
};

// The sending half of a room session, shared by everything that sends.
class SessionWriter {
 public:
  SessionWriter(protocol::Uri uri, std::uint64_t session_id, std::shared_ptr<transport::Connection> connection,
                transport::SendStream rpc, std::shared_ptr<asio::io_context> io)
      : io_(std::move(io)),
        uri_(std::move(uri)),
        session_id_(session_id),
        connection_(std::move(connection)),
        rpc_(std::move(rpc)) {}

  const protocol::Uri& uri() const { return uri_; }
  std::uint64_t session_id() const { return session_id_; }
  const std::shared_ptr<transport::Connection>& connection() const { return connection_; }

  // Writes one call as a MessagePack frame. Run on the pool's runtime; calls
  // are written one after another, never interleaved.
  asio::awaitable<Result<void, std::string>> send_rpc(const protocol::api::Call& call);
  // Sends one QUIC datagram (any thread), prefixed with the session's quarter stream id.
  bool send_datagram(const transport::Bytes& payload);
  transport::ConnectionStats connection_stats() const { return connection_->stats(); }

 private:
  std::shared_ptr<asio::io_context> io_;  // the runtime outlives every session handle
  protocol::Uri uri_;
  std::uint64_t session_id_;
  std::shared_ptr<transport::Connection> connection_;
  transport::SendStream rpc_;
};

// The receiving half: taken apart by the room's worker into its readers.
struct SessionReader {
  std::shared_ptr<transport::Connection> connection;
  std::uint64_t session_id = 0;
  transport::RecvStream rpc;
  protocol::StreamBuffer buffered;  // bytes of the room stream read past the hello answer
};

struct Session {
  std::shared_ptr<SessionWriter> writer;
  SessionReader reader;
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  // Starts the runtime thread; a failure carries the system's error.
  static Result<std::shared_ptr<ConnectionPool>, std::system_error> create();
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  asio::any_io_executor executor() { return io_->get_executor(); }
  const std::shared_ptr<asio::io_context>& io() const { return io_; }
  std::uint32_t id() const { return id_; }

  // Opens a QUIC connection, the WebTransport session and the room stream,
  // and exchanges the room hello. Run on the pool's runtime.
  asio::awaitable<Result<Session, ConnectionPoolError>> open_session(ConnectionKey key, protocol::api::HelloRoom hello);

  // Closes every connection and stops the runtime thread, waiting for it (at
  // most about a second). Not from the runtime thread itself.
  void shutdown();
  bool is_shut_down() const;
  bool on_runtime_thread() const { return std::this_thread::get_id() == thread_id_.load(); }

 private:
  ConnectionPool() = default;
  void stop_thread(bool wait);

  std::shared_ptr<asio::io_context> io_ = std::make_shared<asio::io_context>(1);
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  bool stopped_ = false;
  std::thread thread_;
  std::atomic<std::thread::id> thread_id_{};
  std::mutex thread_mu_;
  std::uint32_t id_ = 0;

  struct Entry {
    std::shared_ptr<transport::Connection> connection;  // empty while connecting
  };
  mutable std::mutex table_mu_;
  std::optional<std::map<std::uint32_t, Entry>> table_{std::in_place};
};

}  // namespace velk::room
