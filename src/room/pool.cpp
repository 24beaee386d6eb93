#include "room/pool.hpp"

#include "protocol/codec.hpp"
#include "protocol/ids.hpp"
#include "util/log.hpp"
#include "util/with_timeout.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <pthread.h>

#include <fmt/format.h>

#include <chrono>
#include <future>

namespace velk::room {


// ---- SessionWriter --------------------------------------------------------------

asio::awaitable<Result<void, std::string>> SessionWriter::send_rpc(const protocol::api::Call& call) {
  auto bytes = call.encode();
  auto w = co_await rpc_.write_all(transport::Bytes(std::move(bytes)));
  if (!w) co_return Err(w.error().text());
  co_return Result<void, std::string>{};
}

bool SessionWriter::send_datagram(const transport::Bytes& datagram) {
  return static_cast<bool>(connection_->send_datagram(datagram));
}

// ---- ConnectionPool -------------------------------------------------------------

Result<std::shared_ptr<ConnectionPool>, std::system_error> ConnectionPool::create(std::size_t max_setups) {
  std::shared_ptr<ConnectionPool> pool(new ConnectionPool);
  pool->gate_ = SetupGate::create(max_setups);
  pool->work_.emplace(asio::make_work_guard(*pool->io_));
  std::promise<std::thread::id> started;
  auto started_f = started.get_future();
  try {
    pool->thread_ = std::thread([io = pool->io_, started = std::move(started)]() mutable {
      // Linux keeps the first 15 bytes of a thread name.
      pthread_setname_np(pthread_self(), std::string("velk connection pool").substr(0, 15).c_str());
      started.set_value(std::this_thread::get_id());
      io->run();
    });
  } catch (const std::system_error& e) {
    return Err(e);
  }
  pool->thread_id_.store(started_f.get());
  pool->id_ = protocol::next_id();
  return pool;
}

ConnectionPool::~ConnectionPool() {
  if (!on_runtime_thread()) {
    shutdown();
    return;
  }
  // The last handle went on the runtime thread itself (a task held it).
  shutdown();
}

void ConnectionPool::stop_thread(bool wait) {
  std::lock_guard lk(thread_mu_);
  if (!stopped_) {
    stopped_ = true;
    work_.reset();
    std::shared_ptr<asio::io_context> io;
    {
      std::lock_guard io_lk(io_mu_);
      io = io_;
    }
    // Work already queued (closes of connections) runs before the stop.
    if (io) asio::post(*io, [raw = io.get()] { raw->stop(); });
  }
  if (thread_.joinable()) {
    if (wait) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
}

bool ConnectionPool::is_shut_down() const {
  std::lock_guard lk(table_mu_);
  return !table_.has_value();
}

std::shared_ptr<void> ConnectionPool::enter_runner(std::function<void()> stop, std::function<void()> force) {
  std::lock_guard lk(runners_->mu);
  if (runners_->closed) return nullptr;
  const auto key = runners_->next++;
  runners_->live.emplace(key, Runners::Hooks{std::move(stop), std::move(force)});
  struct Guard {
    std::shared_ptr<Runners> runners;
    std::uint64_t key;
    ~Guard() {
      std::lock_guard lk(runners->mu);
      runners->live.erase(key);
      runners->cv.notify_all();
    }
  };
  return std::shared_ptr<Guard>(new Guard{runners_, key});
}

bool ConnectionPool::run_blocking(std::function<void(const std::atomic<bool>& abort)> work) {
  std::lock_guard lk(blocking_mu_);
  if (blocking_closed_) return false;
  // Threads that have finished are joined here, so at most the live ones stay.
  for (auto it = blocking_.begin(); it != blocking_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = blocking_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  blocking_.push_back(Worker{std::thread([this, work = std::move(work), done] {
                               pthread_setname_np(pthread_self(), "velk blocking");
                               work(abort_);
                               done->store(true);
                             }),
                             done});
  return true;
}

void ConnectionPool::join_blocking() {
  std::list<Worker> workers;
  {
    std::lock_guard lk(blocking_mu_);
    blocking_closed_ = true;
    workers.swap(blocking_);
  }
  for (auto& w : workers)
    if (w.thread.joinable()) w.thread.join();
}

std::vector<ConnectionPool::Runners::Hooks> ConnectionPool::close_everything() {
  std::optional<std::map<std::uint32_t, Entry>> table;
  {
    std::lock_guard lk(table_mu_);
    table.swap(table_);
  }
  gate_->close();
  if (table) {
    for (auto& [id, entry] : *table)
      if (entry.connection) entry.connection->close(0, "bye");
  }
  abort_.store(true);

  // Every room ends: its runner closes its session and reports "closed".
  std::vector<Runners::Hooks> hooks;
  {
    std::lock_guard lk(runners_->mu);
    runners_->closed = true;
    for (auto& [key, h] : runners_->live) hooks.push_back(h);
  }
  for (auto& h : hooks) h.stop();
  return hooks;
}

void ConnectionPool::shutdown() {
  if (on_runtime_thread()) {
    // Waiting for the runtime from inside it would never end: the rooms are
    // told to end (they do before the posted stop), and the thread, which
    // holds the runtime, is left to finish on its own.
    close_everything();
    join_blocking();
    stop_thread(false);
    release_runtime();  // the thread holds the runtime until it ends
    return;
  }
  std::lock_guard serial(shutdown_mu_);
  auto hooks = close_everything();
  {
    std::unique_lock lk(runners_->mu);
    runners_->cv.wait_for(lk, kShutdownGrace, [&] { return runners_->live.empty(); });
    hooks.clear();
    for (auto& [key, h] : runners_->live) hooks.push_back(h);
  }
  for (auto& h : hooks) h.force();

  join_blocking();
  stop_thread(true);
  // Nothing runs on the runtime any more: destroying it closes what is left
  // of every connection (handles that outlive the pool keep closed state),
  // destroys the handlers still queued (tasks of sessions that were closing)
  // and ends the resolver's thread.
  release_runtime();
}

void ConnectionPool::release_runtime() {
  std::shared_ptr<asio::io_context> io;
  {
    std::lock_guard lk(io_mu_);
    io.swap(io_);
  }
}

bool ConnectionPool::spawn(asio::awaitable<void> task) {
  std::lock_guard lk(io_mu_);
  if (!io_) return false;
  // Posted, not dispatched: a spawn from the runtime thread must not run the
  // task under the lock.
  asio::post(*io_, [ex = io_->get_executor(), task = std::move(task)]() mutable {
    asio::co_spawn(ex, std::move(task), asio::detached);
  });
  return true;
}

std::string ConnectionPool::setup_address(const ConnectionKey& key) {
  // (Without a port the connection goes to 4433.)
  return fmt::format("quic {}:{}{}{}", key.uri.host, key.uri.port.value_or(4433),
                     key.allow_invalid_certificates ? " any-certificate" : "",
                     key.allow_invalid_hostnames ? " any-hostname" : "");
}

asio::awaitable<Result<Session, ConnectionPoolError>> ConnectionPool::open_session(ConnectionKey key,
                                                                                  protocol::api::HelloRoom hello,
                                                                                  std::function<void()> answered) {
  using R = Result<Session, ConnectionPoolError>;
  auto self = shared_from_this();  // a caller that gives up does not end the pool under this task
  const std::uint32_t cid = protocol::next_id();
  {
    std::lock_guard lk(table_mu_);
    if (!table_) co_return R(Err(ConnectionPoolError{ConnectionPoolError::Closed, {}}));
    (*table_)[cid] = Entry{};
  }
  auto remove = [this, cid] {
    std::lock_guard lk(table_mu_);
    if (table_) table_->erase(cid);
  };
  transport::ConnectOptions options{key.allow_invalid_certificates, key.allow_invalid_hostnames};
  auto session = co_await transport::connect(key.uri.text, "2.1.0", protocol::get_unique_id(), options, true);
  // The session request fails after the handshake (an HTTP status, a refused
  // WebTransport session): the server answered all the same.
  if (answered && (session || session.error().kind == transport::ConnectError::WebTransport)) answered();
  if (!session) {
    remove();
    co_return R(Err(ConnectionPoolError{ConnectionPoolError::Connect, session.error().text()}));
  }
  auto conn = session.value().connection;
  const auto sid = session.value().id;
  auto fail = [&](ConnectionPoolError e) {
    remove();
    conn->close(0, "");
    return R(Err(std::move(e)));
  };

  auto opened = co_await util::with_timeout(transport::open_webtransport_bidi_stream(conn, sid), std::chrono::seconds(1));
  if (!opened) co_return fail({ConnectionPoolError::OpenBiDi, "timed out opening the room stream"});
  auto& bi = *opened;
  if (!bi) co_return fail({ConnectionPoolError::OpenBiDi, bi.error().text()});
  transport::BiStream stream = std::move(bi.value());

  auto hello_bytes = protocol::api::BidiHello{std::move(hello)}.encode();
  auto w = co_await stream.send.write_all(transport::Bytes(std::move(hello_bytes)));
  if (!w) co_return fail({ConnectionPoolError::InvalidServerHello, w.error().text()});

  protocol::StreamBuffer buffer;
  protocol::MsgPackBytesDecoder decoder;
  std::optional<protocol::ByteView> frame;
  for (;;) {
    auto framed = decoder.decode(buffer);
    if (!framed) co_return fail({ConnectionPoolError::InvalidServerHello, framed.error().message});
    if (framed.value()) {
      frame = *framed.value();
      break;
    }
    auto chunk = co_await stream.recv.read_chunk(65536);
    if (!chunk) co_return fail({ConnectionPoolError::InvalidServerHello, chunk.error().text()});
    if (!chunk.value()) co_return fail({ConnectionPoolError::InvalidServerHello, "failed to fill whole buffer"});
    const auto& b = *chunk.value();
    buffer.append(protocol::ByteView(b.data(), b.size()));
  }
  auto answer = protocol::api::BidiHelloResponse::decode_msgpack(*frame);
  if (!answer) co_return fail({ConnectionPoolError::InvalidServerHello, answer.error().message});
  if (answer.value().kind == protocol::api::BidiHelloResponse::Kind::Rejected)
    co_return fail({ConnectionPoolError::OpenRoomRejected, answer.value().message});

  {
    std::lock_guard lk(table_mu_);
    if (!table_) {
      conn->close(0, "bye");
      co_return R(Err(ConnectionPoolError{ConnectionPoolError::Closed, {}}));
    }
    (*table_)[cid] = Entry{conn};
  }
  Session out;
  out.writer = std::make_shared<SessionWriter>(key.uri, sid, conn, std::move(stream.send));
  out.reader.connection = conn;
  out.reader.session = sid;
  out.reader.rpc = std::move(stream.recv);
  out.reader.buffered = std::move(buffer);
  co_return R(std::move(out));
}

}  // namespace velk::room
