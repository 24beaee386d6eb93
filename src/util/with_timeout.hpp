// A time bound for one coroutine, without Asio's parallel groups.
//
// `with_timeout(op, bound)` runs `op` as its own coroutine on the current
// executor and waits for whichever comes first: its completion or the bound.
// When the bound expires first, the operation is cancelled (terminal) and then
// awaited, so nothing it owns outlives the call, and the result is nullopt.
// When the awaiting coroutine is itself cancelled, the operation is cancelled
// too and the call returns nullopt at once; the operation finishes on its own
// (its state is shared, so a late completion touches nothing freed).
//
// The experimental `||` operator of Asio 1.22 could resume a branch whose
// frame had already gone when one side completed inline during the other's
// cancellation; this helper keeps every completion on owned state.
//
// Executors: the state is unsynchronised, so use it on a single-threaded
// executor (an io_context run by one thread, or a strand).
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace velk::util {

template <class T, class Rep, class Period>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> op, std::chrono::duration<Rep, Period> bound) {
  auto ex = co_await asio::this_coro::executor;
  struct State {
    explicit State(const asio::any_io_executor& e) : wake(e) {}
    asio::steady_timer wake;
    asio::cancellation_signal cancel;
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
  };
  auto st = std::make_shared<State>(ex);
  st->wake.expires_after(bound);
  asio::co_spawn(
      ex,
      [st, op = std::move(op)]() mutable -> asio::awaitable<void> { st->result.emplace(co_await std::move(op)); },
      asio::bind_cancellation_slot(st->cancel.slot(), [st](std::exception_ptr e) {
        st->done = true;
        st->error = e;
        st->wake.cancel();
      }));

  std::error_code ec;
  co_await st->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!st->done) {
    st->cancel.emit(asio::cancellation_type::terminal);
    if (ec) co_return std::nullopt;  // we were cancelled ourselves: don't wait for the operation
    st->wake.expires_at(asio::steady_timer::time_point::max());
    while (!st->done) co_await st->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return std::nullopt;
  }
  if (st->error) std::rethrow_exception(st->error);
  co_return std::move(st->result);
}

}  // namespace velk::util
