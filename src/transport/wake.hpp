// A wake-up point for coroutines on one strand: waiters re-check their
// condition after every wake-up. A wait that is cancelled from outside throws.
// Each wait brings its own timer, so a signal nobody waits on holds nothing of
// the runtime and may outlive it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <vector>

namespace velk::transport {

class Signal {
 public:
  void notify() {
    for (auto* t : waiting_) t->cancel();
  }
  asio::awaitable<void> wait();

 private:
  std::vector<asio::steady_timer*> waiting_;
};

}  // namespace velk::transport
