// An unbounded multi-producer queue whose consumers wait asynchronously.
//
// Producers on any thread push items; a consumer awaits `async_pop`, which
// completes with the next item, or with an empty optional once the queue is
// closed and drained. A pop that is cancelled while it waits takes nothing.
//
// `async_pop_leased` serves consumers that may fail to deliver what they took
// (an asyncio future cancelled while its item was on the way): the item stays
// on lease until the consumer confirms it (`commit`) or puts it back in front
// (`push_front`). Only one item is on lease at a time and the end is reported
// only when nothing is on lease, so leased consumers see every item exactly
// once, in order, and nothing after the end.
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
#include <utility>
#include <vector>

namespace velk {

template <class T>
class AsyncQueue : public std::enable_shared_from_this<AsyncQueue<T>> {
 public:
  static std::shared_ptr<AsyncQueue> create() { return std::shared_ptr<AsyncQueue>(new AsyncQueue); }

  // Appends an item; returns false (dropping it) once the queue is closed.
  bool push(T item) {
    std::unique_lock lk(m_);
    if (closed_) return false;
    items_.push_back(std::move(item));
    serve(lk);
    return true;
  }

  // Appends an item, first dropping the oldest waiting items so that at most
  // `limit` (at least 1) wait. Returns how many were dropped; a closed queue
  // drops `item` and returns 0.
  std::size_t push_dropping_oldest(T item, std::size_t limit) {
    std::unique_lock lk(m_);
    if (closed_) return 0;
    std::size_t dropped = 0;
    while (!items_.empty() && items_.size() >= std::max<std::size_t>(limit, 1)) {
      items_.pop_front();
      ++dropped;
    }
    items_.push_back(std::move(item));
    serve(lk);
    return dropped;
  }

  // Puts a leased item back in front. Works on a closed queue too: the item
  // was accepted before the close.
  void push_front(T item) {
    std::unique_lock lk(m_);
    if (leased_ > 0) --leased_;
    items_.push_front(std::move(item));
    serve(lk);
  }

  // Puts an item that was delivered (committed) but never reached its consumer back in
  // front; leases are not touched.
  void restore_front(T item) {
    std::unique_lock lk(m_);
    items_.push_front(std::move(item));
    serve(lk);
  }

  // Confirms that a leased item was delivered.
  void commit() {
    std::unique_lock lk(m_);
    if (leased_ > 0) --leased_;
    serve(lk);
  }

  // Ends the queue: consumers get the remaining items, then the end.
  void close() {
    std::unique_lock lk(m_);
    closed_ = true;
    serve(lk);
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

  // Takes the next item at once when no consumer waits and nothing is on
  // lease, so that it is the next item in order; nullopt otherwise.
  std::optional<T> try_pop_next() {
    std::lock_guard lk(m_);
    if (items_.empty() || !waiters_.empty() || leased_ > 0) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  // Completes with (error_code, std::optional<T>): an item, or nullopt once the
  // queue is closed and empty; asio::error::operation_aborted when cancelled.
  template <class Token>
  auto async_pop(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::optional<T>)>(
        [self = this->shared_from_this()](auto handler) { self->initiate(std::move(handler), false); }, token);
  }

  // As async_pop, but the item stays on lease until `commit()` or `push_front(item)`.
  template <class Token>
  auto async_pop_leased(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::optional<T>)>(
        [self = this->shared_from_this()](auto handler) { self->initiate(std::move(handler), true); }, token);
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    // Called at most once, without the queue's lock.
    virtual void complete(std::error_code ec, std::optional<T> v) = 0;
    bool leased = false;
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

  // Hands items (or the end) to waiters in arrival order, then completes them
  // outside the lock.
  void serve(std::unique_lock<std::mutex>& lk) {
    std::vector<std::pair<std::shared_ptr<Waiter>, std::optional<T>>> ready;
    while (!waiters_.empty()) {
      auto& w = waiters_.front();
      if (!items_.empty()) {
        if (w->leased && leased_ > 0) break;
        if (w->leased) ++leased_;
        ready.emplace_back(std::move(w), std::move(items_.front()));
        items_.pop_front();
      } else if (closed_ && leased_ == 0) {
        ready.emplace_back(std::move(w), std::nullopt);
      } else {
        break;
      }
      waiters_.pop_front();
    }
    lk.unlock();
    for (auto& [w, v] : ready) w->complete({}, std::move(v));
  }

  template <class Handler>
  void initiate(Handler handler, bool leased) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto w = std::make_shared<WaiterImpl<Handler>>(std::move(handler));
    w->leased = leased;
    if (slot.is_connected()) {
      std::weak_ptr<AsyncQueue> weak = this->shared_from_this();
      std::weak_ptr<Waiter> ww = w;
      slot.assign([weak, ww](asio::cancellation_type) {
        auto self = weak.lock();
        auto waiter = ww.lock();
        if (self && waiter) self->cancel(waiter);
      });
    }
    std::unique_lock lk(m_);
    waiters_.push_back(std::move(w));
    serve(lk);
  }

  void cancel(const std::shared_ptr<Waiter>& w) {
    {
      std::unique_lock lk(m_);
      auto it = std::find(waiters_.begin(), waiters_.end(), w);
      if (it == waiters_.end()) return;  // already served
      waiters_.erase(it);
    }
    w->complete(asio::error::operation_aborted, std::nullopt);
  }

  mutable std::mutex m_;
  std::deque<T> items_;
  std::list<std::shared_ptr<Waiter>> waiters_;
  std::size_t leased_ = 0;
  bool closed_ = false;
};

}  // namespace velk
