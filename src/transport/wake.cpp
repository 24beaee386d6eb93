#include "transport/wake.hpp"

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <system_error>

namespace velk::transport {

asio::awaitable<void> Signal::wait() {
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

}  // namespace velk::transport
