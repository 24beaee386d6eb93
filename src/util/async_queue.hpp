// An unbounded multi-producer queue whose consumers wait asynchronously.
//
// Producers on any thread push items; a consumer awaits `async_pop`, which
// completes with the next item, or with an empty optional once the queue is
// closed and drained. A pop that is cancelled while it waits takes nothing;
// an item that was handed out but could not be delivered can be put back in
// front with `push_front`, so no item is ever lost.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

namespace velk {

template <class T>
class AsyncQueue : public std::enable_shared_from_this<AsyncQueue<T>> {
 public:
  static std::shared_ptr<AsyncQueue> create() { return std::shared_ptr<AsyncQueue>(new AsyncQueue); }

  // Appends an item; returns false (dropping it) once the queue is closed.
  bool push(T item) {
    std::unique_lock lk(m_);
    if (closed_) return false;
    if (auto w = take_waiter_locked()) {
      lk.unlock();
      w->complete({}, std::optional<T>(std::move(item)));
      return true;
    }
    items_.push_back(std::move(item));
    return true;
  }

  // Puts an item back in front (an item handed out that could not be delivered).
  // Works on a closed queue too: the item was accepted before the close.
  void push_front(T item) {
    std::unique_lock lk(m_);
    if (auto w = take_waiter_locked()) {
      lk.unlock();
      w->complete({}, std::optional<T>(std::move(item)));
      return;
    }
    items_.push_front(std::move(item));
  }

  // Ends the queue: waiting and later consumers get the remaining items, then nothing.
  void close() {
    std::list<std::shared_ptr<Waiter>> waiters;
    {
      std::lock_guard lk(m_);
      if (closed_) return;
      closed_ = true;
      if (!items_.empty()) return;  // nobody waits while items are queued
      waiters.swap(waiters_);
    }
    for (auto& w : waiters) w->complete({}, std::nullopt);
  }

  bool closed() const {
    std::lock_guard lk(m_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lk(m_);
    return items_.size();
  }

  // Takes an item without waiting; nullopt when there is none.
  std::optional<T> try_pop() {
    std::lock_guard lk(m_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  // Completes with (error_code, std::optional<T>): an item, or nullopt once the
  // queue is closed and empty; asio::error::operation_aborted when cancelled.
  template <class Token>
  auto async_pop(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::optional<T>)>(
        [self = this->shared_from_this()](auto handler) { self->initiate(std::move(handler)); }, token);
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    // Called at most once.
    virtual void complete(std::error_code ec, std::optional<T> v) = 0;
  };

  template <class Handler>
  struct WaiterImpl final : Waiter {
    explicit WaiterImpl(Handler h) : handler(std::move(h)) {}
    void complete(std::error_code ec, std::optional<T> v) override {
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, [h = std::move(handler), ec, v = std::move(v)]() mutable { std::move(h)(ec, std::move(v)); });
    }
    Handler handler;
  };

  AsyncQueue() = default;

  std::shared_ptr<Waiter> take_waiter_locked() {
    if (waiters_.empty()) return nullptr;
    auto w = std::move(waiters_.front());
    waiters_.pop_front();
    return w;
  }

  template <class Handler>
  void initiate(Handler handler) {
    std::unique_lock lk(m_);
    if (!items_.empty() || closed_) {
      std::optional<T> v;
      if (!items_.empty()) {
        v.emplace(std::move(items_.front()));
        items_.pop_front();
      }
      lk.unlock();
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, [h = std::move(handler), v = std::move(v)]() mutable { std::move(h)(std::error_code{}, std::move(v)); });
      return;
    }
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto w = std::make_shared<WaiterImpl<Handler>>(std::move(handler));
    waiters_.push_back(w);
    lk.unlock();
    if (slot.is_connected()) {
      std::weak_ptr<AsyncQueue> weak = this->shared_from_this();
      std::weak_ptr<Waiter> ww = w;
      slot.assign([weak, ww](asio::cancellation_type) {
        auto self = weak.lock();
        auto waiter = ww.lock();
        if (self && waiter) self->cancel(waiter);
      });
    }
  }

  void cancel(const std::shared_ptr<Waiter>& w) {
    {
      std::lock_guard lk(m_);
      auto it = std::find(waiters_.begin(), waiters_.end(), w);
      if (it == waiters_.end()) return;  // already completed
      waiters_.erase(it);
    }
    w->complete(asio::error::operation_aborted, std::nullopt);
  }

  mutable std::mutex m_;
  std::deque<T> items_;
  std::list<std::shared_ptr<Waiter>> waiters_;
  bool closed_ = false;
};

}  // namespace velk
