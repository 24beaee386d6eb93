// The wake-up point of the connection's coroutines: a notify wakes every
// waiter once, later, through the runtime; a cancelled wait throws and leaves
// the others waiting; a runtime that goes away takes the waits with it.
#include "transport/wake.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace velk::transport {
namespace {

// Waits `times` times on `s`, noting each wake-up (and how it ended) in `log`.
asio::awaitable<void> waiter(Signal& s, std::string name, int times, std::vector<std::string>& log) {
  try {
    for (int i = 0; i < times; ++i) {
      co_await s.wait();
      log.push_back(name);
    }
    log.push_back(name + " done");
  } catch (const std::system_error& e) {
    log.push_back(name + (e.code() == asio::error::operation_aborted ? " cancelled" : " error"));
  }
}

TEST(Signal, NotifyWakesEveryWaiterOnceAndLater) {
  asio::io_context io;
  Signal s;
  std::vector<std::string> log;
  asio::co_spawn(io, waiter(s, "a", 2, log), asio::detached);
  asio::co_spawn(io, waiter(s, "b", 1, log), asio::detached);
  io.poll();
  EXPECT_TRUE(log.empty());
  s.notify();
  EXPECT_TRUE(log.empty());  // not inside notify(): the callers are in the middle of their work
  io.poll();
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "b done"}));
  s.notify();
  s.notify();  // a second notify with nobody waiting again is nothing
  io.poll();
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "b done", "a", "a done"}));
  // Nobody waits: notifying has nothing to do.
  s.notify();
  io.poll();
  EXPECT_EQ(log.size(), 5u);
}

TEST(Signal, SignalsWakeOnlyTheirOwnWaiters) {
  asio::io_context io;
  Signal datagrams, closed;
  std::vector<std::string> log;
  asio::co_spawn(io, waiter(datagrams, "reader", 3, log), asio::detached);
  asio::co_spawn(io, waiter(closed, "closed", 1, log), asio::detached);
  io.poll();
  for (int i = 0; i < 3; ++i) {
    datagrams.notify();
    io.poll();
  }
  EXPECT_EQ(log, (std::vector<std::string>{"reader", "reader", "reader", "reader done"}));
  closed.notify();
  io.poll();
  EXPECT_EQ(log.back(), "closed done");
}

TEST(Signal, ACancelledWaitThrowsAndTheOthersStay) {
  asio::io_context io;
  Signal s;
  std::vector<std::string> log;
  asio::cancellation_signal cancel;
  asio::co_spawn(io, waiter(s, "a", 1, log), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::co_spawn(io, waiter(s, "b", 1, log), asio::detached);
  io.poll();
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_EQ(log, (std::vector<std::string>{"a cancelled"}));
  s.notify();
  io.poll();
  EXPECT_EQ(log, (std::vector<std::string>{"a cancelled", "b", "b done"}));
  // A cancellation after the wake-up finds nothing to cancel.
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_EQ(log.size(), 3u);
}

TEST(Signal, ARuntimeThatGoesTakesItsWaitsWithIt) {
  auto s = std::make_shared<Signal>();
  auto ended = std::make_shared<int>(0);
  {
    asio::io_context io;
    // The waiting coroutine holds the signal (as a stream's reader holds its stream).
    asio::co_spawn(
        io,
        [s, ended]() -> asio::awaitable<void> {
          struct Mark {
            std::shared_ptr<int> n;
            ~Mark() { ++*n; }
          } mark{ended};
          co_await s->wait();
        },
        asio::detached);
    io.poll();
    // The owner ends (the connection's end notifies every signal) while the runtime shuts down.
    s->notify();
  }
  EXPECT_EQ(*ended, 1);
  EXPECT_EQ(s.use_count(), 1);
}

}  // namespace
}  // namespace velk::transport
