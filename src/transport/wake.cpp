/*
 * Implements Signal: wait enlists the coroutine's completion handler, notify hands every enlisted
 * handler to its executor, and cancel removes one handler and completes it with operation_aborted.
 */
#include "transport/wake.hpp"

#include <asio/use_awaitable.hpp>

#include <algorithm>

namespace velk::transport {

void Signal::notify() {
  if (waiting_.empty()) return;
  // Taking the whole list first leaves waiting_ empty, so a later cancel of a woken wait finds
  // nothing.
  auto ready = std::move(waiting_);
  waiting_.clear();
  for (auto& w : ready) w->complete({}, false);
}

asio::awaitable<void> Signal::wait() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [this](auto handler) { enlist(std::move(handler)); }, asio::use_awaitable);
}

void Signal::cancel(Waiter* w) {
  auto it = std::find_if(waiting_.begin(), waiting_.end(), [w](const auto& p) { return p.get() == w; });
  if (it == waiting_.end()) return;  // already woken
  auto mine = std::move(*it);
  waiting_.erase(it);
  mine->complete(asio::error::operation_aborted, true);
}

}  // namespace velk::transport
