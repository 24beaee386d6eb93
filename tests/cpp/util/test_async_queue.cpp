#include "util/async_queue.hpp"
#include "util/result.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using velk::AsyncQueue;

namespace {

struct Popped {
  bool done = false;
  std::error_code ec;
  std::optional<int> value;
};

void pop_into(asio::io_context& io, const std::shared_ptr<AsyncQueue<int>>& q, Popped& out,
              asio::cancellation_signal* sig = nullptr) {
  auto handler = [&out](std::error_code ec, std::optional<int> v) {
    out.done = true;
    out.ec = ec;
    out.value = v;
  };
  if (sig) {
    q->async_pop(asio::bind_executor(io, asio::bind_cancellation_slot(sig->slot(), handler)));
  } else {
    q->async_pop(asio::bind_executor(io, handler));
  }
}

}  // namespace

TEST(AsyncQueue, DeliversInOrderThenEndsAfterClose) {
  asio::io_context io;
  auto q = AsyncQueue<int>::create();
  q->push(1);
  q->push(2);
  q->close();
  EXPECT_FALSE(q->push(3)) << "a closed queue refuses new items";
  std::vector<std::optional<int>> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) got.push_back(co_await q->async_pop(asio::use_awaitable));
  }, asio::detached);
  io.run();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], 1);
  EXPECT_EQ(got[1], 2);
  EXPECT_EQ(got[2], std::nullopt);
}

TEST(AsyncQueue, WaiterIsWokenByPushAndByClose) {
  asio::io_context io;
  auto q = AsyncQueue<int>::create();
  Popped a, b;
  pop_into(io, q, a);
  pop_into(io, q, b);
  io.poll();
  EXPECT_FALSE(a.done);
  q->push(7);
  q->close();
  io.restart();
  io.run();
  EXPECT_TRUE(a.done && b.done);
  EXPECT_EQ(a.value, 7);
  EXPECT_EQ(b.value, std::nullopt);
  EXPECT_FALSE(b.ec);
}

TEST(AsyncQueue, CancelledWaiterTakesNothing) {
  asio::io_context io;
  auto q = AsyncQueue<int>::create();
  asio::cancellation_signal sig;
  Popped cancelled, next;
  pop_into(io, q, cancelled, &sig);
  io.poll();
  sig.emit(asio::cancellation_type::all);
  io.restart();
  io.poll();
  EXPECT_TRUE(cancelled.done);
  EXPECT_EQ(cancelled.ec, asio::error::operation_aborted);
  q->push(5);
  pop_into(io, q, next);
  io.restart();
  io.run();
  EXPECT_EQ(next.value, 5) << "the item pushed after the cancellation goes to the next reader";
}

TEST(AsyncQueue, PushFrontRestoresOrder) {
  auto q = AsyncQueue<int>::create();
  q->push(2);
  q->push(3);
  q->push_front(1);
  EXPECT_EQ(q->try_pop(), 1);
  EXPECT_EQ(q->try_pop(), 2);
  EXPECT_EQ(q->try_pop(), 3);
  EXPECT_EQ(q->try_pop(), std::nullopt);
}

TEST(AsyncQueue, ManyProducersOneConsumerLoseNothing) {
  asio::io_context io;
  auto q = AsyncQueue<int>::create();
  constexpr int kThreads = 4, kEach = 5000;
  long long sum = 0;
  int count = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    while (auto v = co_await q->async_pop(asio::use_awaitable)) {
      sum += *v;
      ++count;
    }
  }, asio::detached);
  std::thread consumer([&] { io.run(); });
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) q->push(t * kEach + i);
    });
  for (auto& p : producers) p.join();
  q->close();
  consumer.join();
  const long long n = kThreads * kEach;
  EXPECT_EQ(count, n);
  EXPECT_EQ(sum, n * (n - 1) / 2);
}

TEST(AsyncQueue, EndWaitsForLeasedItems) {
  asio::io_context io;
  auto q = AsyncQueue<int>::create();
  q->push(1);
  std::optional<int> leased;
  q->async_pop_leased(asio::bind_executor(io, [&](std::error_code, std::optional<int> v) { leased = v; }));
  io.run();
  ASSERT_EQ(leased, 1);
  q->close();
  Popped reader;
  pop_into(io, q, reader);
  io.restart();
  io.poll();
  EXPECT_FALSE(reader.done) << "the end is not reported while an item is out on lease";
  q->push_front(1);  // could not be delivered: back in front
  io.restart();
  io.run();
  EXPECT_EQ(reader.value, 1);
  Popped end;
  pop_into(io, q, end);
  io.restart();
  io.run();
  EXPECT_TRUE(end.done);
  EXPECT_EQ(end.value, std::nullopt);
}

// A bounded push keeps the newest items; a waiting consumer is served as usual
// and an item out on lease is not among those dropped.
TEST(AsyncQueue, BoundedPushDropsTheOldest) {
  asio::io_context io;
  auto q = AsyncQueue<int>::create();
  std::size_t dropped = 0;
  for (int i = 0; i < 10; ++i) dropped += q->push_dropping_oldest(i, 4);
  EXPECT_EQ(dropped, 6u);
  EXPECT_EQ(q->size(), 4u);
  std::optional<int> leased;
  q->async_pop_leased(asio::bind_executor(io, [&](std::error_code, std::optional<int> v) { leased = v; }));
  io.run();
  EXPECT_EQ(leased, 6);
  EXPECT_EQ(q->push_dropping_oldest(10, 3), 1u);  // 7 goes; 8, 9, 10 stay
  q->push_front(6);                                 // the lease comes back in front
  std::vector<int> rest;
  while (auto v = q->try_pop()) rest.push_back(*v);
  EXPECT_EQ(rest, (std::vector<int>{6, 8, 9, 10}));
  q->close();
  EXPECT_EQ(q->push_dropping_oldest(11, 3), 0u);
  EXPECT_EQ(q->size(), 0u);
}

// try_pop_next takes an item only when it is certainly the next one: not while
// an item is on lease (it could come back in front) nor while a consumer waits.
TEST(AsyncQueue, TryPopNextKeepsOrderAroundLeases) {
  asio::io_context io;
  auto q = AsyncQueue<int>::create();
  q->push(1);
  q->push(2);
  std::optional<int> leased;
  q->async_pop_leased(asio::bind_executor(io, [&](std::error_code, std::optional<int> v) { leased = v; }));
  io.run();
  ASSERT_EQ(leased, 1);
  EXPECT_EQ(q->try_pop_next(), std::nullopt);
  q->push_front(1);
  EXPECT_EQ(q->try_pop_next(), 1);
  Popped waiting;
  pop_into(io, q, waiting);
  io.restart();
  io.run();
  EXPECT_EQ(waiting.value, 2);
  waiting = {};
  pop_into(io, q, waiting);
  EXPECT_EQ(q->try_pop_next(), std::nullopt);
  q->push(3);  // goes to the waiting consumer
  EXPECT_EQ(q->try_pop_next(), std::nullopt);
  io.restart();
  io.run();
  EXPECT_EQ(waiting.value, 3);
}

TEST(Result, HoldsValueOrError) {
  velk::Result<int, std::string> ok = 3;
  velk::Result<int, std::string> bad = velk::Err(std::string("boom"));
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 3);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "boom");
  EXPECT_EQ(bad.value_or(9), 9);
  velk::Result<void, std::string> v;
  EXPECT_TRUE(v.ok());
  velk::Result<void, std::string> e = velk::Err(std::string("x"));
  EXPECT_EQ(e.error(), "x");
}
