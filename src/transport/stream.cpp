/*
 * Implements the user-facing send and receive stream handles over a shared StreamState. Each
 * handle holds its Connection and the stream state. Reads and writes work directly on that state,
 * and coroutines park on the state's signal until something changes. Dropping or overwriting a
 * handle hands the state back to the connection, either directly on the runtime thread or by
 * posting to it.
 */
#include "transport/connection_impl.hpp"

namespace velk::transport {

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
  // A handle may be destroyed on any thread, so off the runtime the release is posted. The impl
  // and state are captured by value so they outlive this handle, whose conn_ is reset right after.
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
  // The checks are repeated after each wake because the stream may have ended in any way while
  // waiting. Their order decides which error wins: for example, a peer stop is reported ahead of a
  // lost connection.
  for (;;) {
    if (s->stop_code) co_return Err(WriteError{WriteError::Stopped, *s->stop_code});
    if (impl->error_) co_return Err(WriteError{WriteError::ConnectionLost, 0, *impl->error_});
    if (s->tx_reset || s->fin_requested || s->closed) co_return Err(WriteError{WriteError::ClosedStream});
    // Back-pressure is checked before queuing, not after. With the 1 MiB limit, a stream holding
    // 900 KiB unsent lets a 4 MiB write through at once; only a stream at or over the limit waits.
    if (s->unsent() < kMaxUnsentPerStream) break;
    co_await s->signal.wait();
  }
  // An empty write passes the same checks but queues nothing, so it only waits for buffer room.
  if (!data.empty()) {
    s->queue(std::move(data));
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
  // This only flags the FIN; the write pass sends it after the bytes already queued.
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
    // Data already received is handed out before an end or reset is reported, so a stream that
    // ended still yields all its bytes. The connection is told how many bytes were taken.
    if (auto out = s->take(max_len)) {
      impl->stream_consumed(*s, out->size());
      co_return out;
    }
    // A nullopt value, not an error, marks the clean end of the stream.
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
