/*
 * Connection is a handle over a ConnectionImpl that holds the QUIC state, stream queues, datagram
 * queues and signals. Each awaiting method keeps a local copy of impl_ and loops on one of its
 * signals, rechecking its condition after every wake until the condition holds or error_ is set.
 * Methods that change the impl call it directly when already on its runtime and otherwise post the
 * work to its executor. Stream and datagram calls fail with the stored connection error once
 * error_ is set.
 */
#include "transport/connection_impl.hpp"

namespace velk::transport {

// ---------------------------------------------------------------------------
// Connection handle

Result<std::shared_ptr<Connection>, ConnectionError> Connection::create(asio::ip::udp::socket socket,
                                                                         const asio::ip::udp::endpoint& remote,
                                                                         const std::string& server_name,
                                                                         const ClientConfig& config) {
  // Runs enlist, then init, then start. start runs only after init succeeds, and a failed init
  // returns its error without building a handle.
  auto impl = std::make_shared<ConnectionImpl>(std::move(socket), remote, config.clock);
  impl->enlist();
  if (auto err = impl->init(server_name, config)) return Err(std::move(*err));
  impl->start();
  return std::shared_ptr<Connection>(new Connection(std::move(impl)));
}

// Posts the close with code 0 and an empty reason instead of calling it directly. The lambda
// carries its own copy of the impl, so the close still runs after this handle is gone.
Connection::~Connection() {
  auto impl = impl_;
  impl->post([impl] { impl->close_app(0, ""); });
}

asio::any_io_executor Connection::executor() const { return impl_->ex_; }
asio::ip::udp::endpoint Connection::local_endpoint() const { return impl_->path_.local(); }
asio::ip::udp::endpoint Connection::remote_endpoint() const { return impl_->path_.remote(); }
std::string Connection::alpn() const { return impl_->alpn_; }

asio::awaitable<Result<void, ConnectionError>> Connection::handshake() {
  auto impl = impl_;
  while (!impl->handshake_done_ && !impl->error_) co_await impl->handshake_sig_.wait();
  if (impl->error_) co_return Err(*impl->error_);
  co_return Result<void, ConnectionError>();
}

asio::awaitable<Result<BiStream, ConnectionError>> Connection::open_bi() {
  auto impl = impl_;
  auto self = shared_from_this();
  for (;;) {
    if (impl->error_) co_return Err(*impl->error_);
    std::int64_t id = -1;
    // STREAM_ID_BLOCKED means the peer's stream limit is used up. The loop waits on credit_sig_
    // and retries, and any other failure is reported as TransportError 0x1 with the library's
    // message.
    int rv = ngtcp2_conn_open_bidi_stream(impl->conn_, &id, nullptr);
    if (rv == 0) {
      auto s = impl->new_stream(id, false, true);
      co_return BiStream{SendStream(self, s), RecvStream(self, s)};
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return Err(ConnectionError{ConnectionError::TransportError, 0x1, ngtcp2_strerror(rv)});
    co_await impl->credit_sig_.wait();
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
    co_await impl->credit_sig_.wait();
  }
}

asio::awaitable<Result<BiStream, ConnectionError>> Connection::accept_bi() {
  auto impl = impl_;
  auto self = shared_from_this();
  while (impl->accept_bi_.empty() && !impl->error_) co_await impl->opened_sig_.wait();
  if (impl->error_) co_return Err(*impl->error_);
  auto s = impl->accept_bi_.front();
  impl->accept_bi_.pop_front();
  co_return BiStream{SendStream(self, s), RecvStream(self, s)};
}

asio::awaitable<Result<RecvStream, ConnectionError>> Connection::accept_uni() {
  auto impl = impl_;
  auto self = shared_from_this();
  while (impl->accept_uni_.empty() && !impl->error_) co_await impl->opened_sig_.wait();
  if (impl->error_) co_return Err(*impl->error_);
  auto s = impl->accept_uni_.front();
  impl->accept_uni_.pop_front();
  co_return RecvStream(self, s);
}

Result<void, SendDatagramError> Connection::send_datagram(Bytes data) {
  // A DATAGRAM frame must carry at least one byte (the QUIC library asserts on an empty one).
  if (data.empty()) return Err(SendDatagramError{SendDatagramError::Empty, {}});
  // The checks run in this order: empty, closed, peer support, size. A max_dgram_ of 0 means the
  // peer accepts no datagrams.
  if (impl_->closed_flag_) {
    return Err(SendDatagramError{SendDatagramError::ConnectionLost, impl_->stats_.end_reason().value_or(ConnectionError{})});
  }
  std::size_t max = impl_->max_dgram_;
  if (max == 0) return Err(SendDatagramError{SendDatagramError::UnsupportedByPeer, {}});
  if (data.size() > max) return Err(SendDatagramError{SendDatagramError::TooLarge, {}});
  // Success means the datagram is queued, not sent. Queued datagrams can still be dropped later,
  // and only the drop count in stats shows it.
  impl_->dgram_tx_.push(std::move(data), impl_->clock_->now());
  impl_->schedule_write();
  return Result<void, SendDatagramError>();
}

asio::awaitable<Result<Bytes, ConnectionError>> Connection::read_datagram() {
  auto impl = impl_;
  while (impl->dgram_rx_.empty() && !impl->error_) co_await impl->datagram_sig_.wait();
  // Unlike accept_bi, datagrams already received are still delivered after the connection has
  // failed; the error comes only once the queue is empty.
  if (auto b = impl->dgram_rx_.pop()) co_return std::move(*b);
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
  // code and reason are copied into the lambda, so the caller's string need not outlive the call.
  impl->post([impl, code, reason] { impl->close_app(code, reason); });
}

asio::awaitable<ConnectionError> Connection::closed() {
  auto impl = impl_;
  while (!impl->error_) co_await impl->closed_sig_.wait();
  // Resolves only once error_ is set, which includes a close started locally.
  co_return *impl->error_;
}

std::optional<ConnectionError> Connection::close_reason() const {
  return impl_->stats_.end_reason();
}

bool Connection::change_path() {
  const bool changed = impl_->change_path();
  // Writes at once so packets go out on the new path without waiting for the next scheduled write.
  if (changed) impl_->write();
  return changed;
}

ConnectionStats Connection::stats() const { return impl_->stats_.snapshot(impl_->dgram_tx_.dropped()); }

void Connection::set_max_concurrent_uni_streams(std::uint64_t n) {
  // The limit is stored on the calling thread, but it is applied on the runtime, either directly
  // or through a post.
  impl_->uni_limit_ = n;
  auto impl = impl_;
  if (impl->on_runtime()) {
    impl->apply_uni_limit();
    return;
  }
  impl->post([impl] { impl->apply_uni_limit(); });
}

}  // namespace velk::transport
