// The connection pool: one runtime thread ("velk connection pool") running a
// single-threaded Asio io_context for all network work of its rooms, the
// table of its QUIC connections, and the opening of room sessions.
#pragma once

#include "protocol/api.hpp"
#include "protocol/uri.hpp"
#include "room/errors.hpp"
#include "room/setup_gate.hpp"
#include "transport/connect.hpp"
#include "transport/quic.hpp"
#include "transport/webtransport.hpp"
#include "util/result.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

namespace velk::room {

// What identifies the server to connect to.
struct ConnectionKey {
  std::string customer;
  protocol::Uri uri;
  bool allow_invalid_certificates = false;
  bool allow_invalid_hostnames = false;
};

// Where tasks that must end with the runtime are started: the pool's runtime
// (tests bring their own).
class TaskHost {
 public:
  virtual ~TaskHost() = default;
  // Starts `task` on the runtime, never inline; false (the task is dropped
  // unstarted) once the runtime is gone.
  virtual bool spawn(asio::awaitable<void> task) = 0;
  // Registers a task that `stop` ends (from any thread); the task holds the
  // returned guard while it runs. Nothing once the host is shut down.
  virtual std::shared_ptr<void> enter(std::function<void()> stop) = 0;
};

// The sending half of a room session, shared by everything that sends.
class SessionWriter {
 public:
  SessionWriter(protocol::Uri uri, transport::SessionId session, std::shared_ptr<transport::Connection> connection,
                transport::SendStream rpc)
      : uri_(std::move(uri)),
        session_(session),
        connection_(std::move(connection)),
        rpc_(std::move(rpc)) {}

  const protocol::Uri& uri() const { return uri_; }
  transport::SessionId session() const { return session_; }
  const std::shared_ptr<transport::Connection>& connection() const { return connection_; }

  // Writes one call as a MessagePack frame. Run on the pool's runtime; calls
  // are written one after another, never interleaved.
  asio::awaitable<Result<void, std::string>> send_rpc(const protocol::api::Call& call);
  // Sends one QUIC datagram (any thread), the session's prefix already in place.
  bool send_datagram(const transport::Bytes& datagram);
  transport::ConnectionStats connection_stats() const { return connection_->stats(); }

 private:
  protocol::Uri uri_;
  transport::SessionId session_;
  std::shared_ptr<transport::Connection> connection_;
  transport::SendStream rpc_;
};

// The receiving half: taken apart by the room's worker into its readers.
struct SessionReader {
  std::shared_ptr<transport::Connection> connection;
  transport::SessionId session;
  transport::RecvStream rpc;
  protocol::StreamBuffer buffered;  // bytes of the room stream read past the hello answer
};

struct Session {
  std::shared_ptr<SessionWriter> writer;
  SessionReader reader;
};

// The pool's runtime is destroyed by its shutdown, whoever still holds rooms,
// sockets or sessions of the pool: their connections are closed and have let
// go of their sockets and timers by then, and nothing of theirs reaches the
// runtime afterwards.
class ConnectionPool final : public TaskHost, public std::enable_shared_from_this<ConnectionPool> {
 public:
  // How long shutdown() waits for the rooms' runners to end before it closes
  // the rest by force; the whole shutdown stays within about twice this.
  static constexpr std::chrono::milliseconds kShutdownGrace{1000};

  // Starts the runtime thread; a failure carries the system's error.
  // `max_setups`: connection set-ups run at once (SetupGate).
  static Result<std::shared_ptr<ConnectionPool>, std::system_error> create(
      std::size_t max_setups = SetupGate::kDefaultLimit);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  std::uint32_t id() const { return id_; }

  bool spawn(asio::awaitable<void> task) override;
  std::shared_ptr<void> enter(std::function<void()> stop) override { return enter_runner(stop, stop); }

  // A room's runner while it is live: shutdown() calls `stop` (which asks the
  // runner to end) and waits until the returned guard is gone; runners that do
  // not end within kShutdownGrace get `force`. Nothing (and no call) once the
  // pool is shut down.
  std::shared_ptr<void> enter_runner(std::function<void()> stop, std::function<void()> force);

  // Runs blocking work on a thread the pool owns; shutdown() raises `abort`
  // and joins the thread. False (nothing runs) once the pool is shut down.
  bool run_blocking(std::function<void(const std::atomic<bool>& abort)> work);

  // Opens a QUIC connection, the WebTransport session and the room stream,
  // and exchanges the room hello. Run on the pool's runtime, in a turn of the
  // set-up gate. `answered` is called as soon as the server has answered (the
  // QUIC handshake is done), whatever happens afterwards.
  asio::awaitable<Result<Session, ConnectionPoolError>> open_session(ConnectionKey key, protocol::api::HelloRoom hello,
                                                                    std::function<void()> answered = {});

  // Where the rooms' connection set-ups (sessions being opened, gateway
  // exchanges) wait their turn. Shared with the tickets, which may outlive the pool.
  const std::shared_ptr<SetupGate>& setup_gate() const { return gate_; }
  // The gate's name for a room server (its host, port and TLS flags).
  static std::string setup_address(const ConnectionKey& key);

  // Closes every room (they end with the status "closed"), every connection
  // and every blocking exchange, stops the runtime thread and destroys the
  // runtime; returns once every thread the pool started has ended (within
  // about 2 x kShutdownGrace). From the runtime thread itself it only stops the
  // thread without waiting, and the thread destroys the runtime as it ends.
  void shutdown();
  bool is_shut_down() const;
  bool on_runtime_thread() const { return std::this_thread::get_id() == thread_id_.load(); }

 private:
  ConnectionPool() = default;
  void stop_thread(bool wait);
  // Destroys the runtime (or leaves it to the thread that still runs it).
  void release_runtime();
  void join_blocking();
  // Live runners (shared with their guards, which may outlive the pool).
  struct Runners {
    struct Hooks {
      std::function<void()> stop, force;
    };
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    std::uint64_t next = 0;
    std::map<std::uint64_t, Hooks> live;
  };
  // Takes the table (closing its connections), aborts blocking work, refuses
  // new runners and asks the live ones to end; returns their hooks.
  std::vector<Runners::Hooks> close_everything();

  std::mutex io_mu_;  // guards io_: spawn() against the runtime's destruction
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

  const std::shared_ptr<Runners> runners_ = std::make_shared<Runners>();
  std::shared_ptr<SetupGate> gate_;

  // Threads of blocking work.
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex blocking_mu_;
  bool blocking_closed_ = false;
  std::list<Worker> blocking_;
  std::atomic<bool> abort_{false};
  std::mutex shutdown_mu_;
};

}  // namespace velk::room
