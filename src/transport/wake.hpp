// A wake-up point for coroutines on one strand (the connection's runtime):
// waiters re-check their condition after every wake-up. A wait that is
// cancelled from outside throws (operation_aborted).
//
// A wait costs no timer: the waiting coroutine's completion handler is kept
// here and posted to its executor by notify(). A notified wait completes like
// any posted work, so an execution context that shuts down destroys it with
// its other queued work; the owner of a signal (a connection) notifies every
// signal when it ends, so no wait is left behind once it is gone.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>

#include <memory>
#include <system_error>
#include <vector>

namespace velk::transport {

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  ~Signal() = default;  // waits still enlisted are destroyed unresumed

  // Wakes every waiter (each is resumed later, through its executor).
  void notify();
  asio::awaitable<void> wait();
  std::size_t waiters() const { return waiting_.size(); }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    // Posts the wake-up; `cancelled`: called from the wait's own cancellation handler.
    virtual void complete(std::error_code ec, bool cancelled) = 0;
  };
  template <class Handler>
  struct WaiterImpl final : Waiter {
    explicit WaiterImpl(Handler h) : handler(std::move(h)) {}
    void complete(std::error_code ec, bool cancelled) override {
      if (!cancelled) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.clear();
      }
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
    }
    Handler handler;
  };

  template <class Handler>
  void enlist(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto w = std::make_unique<WaiterImpl<Handler>>(std::move(handler));
    Waiter* raw = w.get();
    waiting_.push_back(std::move(w));
    if (slot.is_connected()) slot.assign([this, raw](asio::cancellation_type) { cancel(raw); });
  }
  void cancel(Waiter* w);

  std::vector<std::unique_ptr<Waiter>> waiting_;
};

}  // namespace velk::transport
