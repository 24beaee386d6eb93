// The pool's set-up gate: at most `limit` set-ups at once, the others in
// arrival order; attempts to an address nobody has reached wait for the one
// trying it and share its failure; waiters that are cancelled leave no trace.
#include "room/setup_gate.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace velk::room {
namespace {

struct Entry {
  std::string address;
  std::optional<Result<SetupGate::Ticket, SetupGate::Refusal>> result;
  bool aborted = false;
  asio::cancellation_signal cancel;

  // Holds a ticket not yet released.
  bool granted() const { return result && result->ok() && static_cast<bool>(result->value()); }
  SetupGate::Ticket& ticket() { return result->value(); }
  std::string refusal() const { return result && !result->ok() ? result->error().message : "(none)"; }
};

struct Harness {
  std::deque<Entry> entries;  // (stable addresses; outlive the frames that point to them)
  asio::io_context io{1};
  std::shared_ptr<SetupGate> gate;

  explicit Harness(std::size_t limit) : gate(SetupGate::create(limit)) {}

  Entry& enter(std::string address) {
    Entry& e = entries.emplace_back();
    e.address = std::move(address);
    asio::co_spawn(
        io, [g = gate, &e]() -> asio::awaitable<void> { e.result.emplace(co_await g->enter(e.address)); },
        asio::bind_cancellation_slot(e.cancel.slot(), [&e](std::exception_ptr p) { e.aborted = p != nullptr; }));
    settle();
    return e;
  }
  void settle() {
    io.restart();
    while (io.poll() > 0) {
    }
  }
  std::vector<std::size_t> granted() const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (entries[i].granted()) out.push_back(i);
    return out;
  }
};

TEST(SetupGate, RunsAtMostTheLimitAndTheRestInArrivalOrder) {
  Harness h(2);
  for (int i = 0; i < 6; ++i) h.enter("server " + std::to_string(i));
  EXPECT_EQ(h.granted(), (std::vector<std::size_t>{0, 1}));
  auto c = h.gate->counts();
  EXPECT_EQ(c.running, 2u);
  EXPECT_EQ(c.queued, 4u);
  // Each release lets the longest waiter in, whatever the outcome.
  h.entries[1].ticket().reached();
  h.entries[1].ticket().release();
  h.settle();
  EXPECT_EQ(h.granted(), (std::vector<std::size_t>{0, 2}));
  h.entries[0].ticket().unreachable("no answer");
  h.entries[0].ticket().release();
  h.entries[2].ticket().release();
  h.settle();
  EXPECT_EQ(h.granted(), (std::vector<std::size_t>{3, 4}));
  for (auto i : {3, 4}) h.entries[i].ticket().release();
  h.settle();
  h.entries[5].ticket().release();
  c = h.gate->counts();
  EXPECT_EQ(c.running, 0u);
  EXPECT_EQ(c.queued, 0u);
  EXPECT_EQ(c.peak_running, 2u);
  EXPECT_EQ(c.shared_failures, 0u);
}

TEST(SetupGate, AttemptsToOneAddressWaitForItsProbe) {
  struct Case {
    const char* name;
    int outcome;  // 0: nothing answered, 1: the server answered, 2: the probe was given up
  };
  for (const Case c : {Case{"unreachable", 0}, Case{"reached", 1}, Case{"given up", 2}}) {
    SCOPED_TRACE(c.name);
    Harness h(8);
    for (int i = 0; i < 4; ++i) h.enter("dead");
    h.enter("other");
    // One attempt at the address runs; the others wait for it without taking a place.
    EXPECT_EQ(h.granted(), (std::vector<std::size_t>{0, 4}));
    auto counts = h.gate->counts();
    EXPECT_EQ(counts.behind_probe, 3u);
    EXPECT_EQ(counts.queued, 0u);
    if (c.outcome == 0) {
      h.entries[0].ticket().unreachable("connect timeout");
      h.entries[0].ticket().release();
      h.settle();
      for (int i = 1; i < 4; ++i) EXPECT_EQ(h.entries[i].refusal(), "connect timeout");
      EXPECT_EQ(h.gate->counts().shared_failures, 3u);
      // The next attempt probes again.
      h.enter("dead");
      EXPECT_TRUE(h.entries[5].granted());
    } else if (c.outcome == 1) {
      // As soon as the server answers, the waiters go ahead (the probe still runs).
      h.entries[0].ticket().reached();
      h.settle();
      EXPECT_EQ(h.granted(), (std::vector<std::size_t>{0, 1, 2, 3, 4}));
      // ... and later attempts wait for nobody while the address works.
      h.enter("dead");
      EXPECT_TRUE(h.entries[5].granted());
      // A failure reported after the answer changes nothing for others.
      h.entries[0].ticket().unreachable("connect timeout");
      h.entries[0].ticket().release();
      h.enter("dead");
      EXPECT_TRUE(h.entries[6].granted());
    } else {
      h.entries[0].ticket().release();
      h.settle();
      // The next waiter probes in its place; the rest wait on.
      EXPECT_EQ(h.granted(), (std::vector<std::size_t>{1, 4}));
      EXPECT_EQ(h.gate->counts().behind_probe, 2u);
      h.entries[1].ticket().unreachable("port unreachable");
      h.entries[1].ticket().release();
      h.settle();
      EXPECT_EQ(h.entries[2].refusal(), "port unreachable");
      EXPECT_EQ(h.entries[3].refusal(), "port unreachable");
    }
    for (auto& e : h.entries)
      if (e.granted()) e.ticket().release();
    h.settle();
    counts = h.gate->counts();
    EXPECT_EQ(counts.running + counts.queued + counts.behind_probe, 0u);
  }
}

TEST(SetupGate, CancelledWaitersLeaveAndPassTheProbeOn) {
  Harness h(1);
  h.enter("busy");                      // 0 runs
  auto& probe = h.enter("dead");        // 1 queued as the probe of "dead"
  auto& behind = h.enter("dead");       // 2 waits for 1
  auto& queued = h.enter("elsewhere");  // 3 queued
  EXPECT_EQ(h.gate->counts().queued, 2u);
  probe.cancel.emit(asio::cancellation_type::all);
  h.settle();
  EXPECT_TRUE(probe.aborted);
  EXPECT_FALSE(probe.result);
  // Its place in the queue (ahead of 3) went to the next attempt at its address.
  h.entries[0].ticket().release();
  h.settle();
  EXPECT_TRUE(behind.granted());
  EXPECT_FALSE(queued.granted());
  queued.cancel.emit(asio::cancellation_type::all);
  h.settle();
  EXPECT_TRUE(queued.aborted);
  behind.ticket().release();
  auto c = h.gate->counts();
  EXPECT_EQ(c.running + c.queued + c.behind_probe, 0u);
  EXPECT_EQ(c.peak_running, 1u);
}

TEST(SetupGate, ClosedGateRefusesAndFramesDestroyedWhileWaitingLeaveNoTrace) {
  auto gate = SetupGate::create(1);
  {
    Harness h(1);
    h.gate = gate;
    h.enter("a");
    h.enter("a");
    h.enter("b");
    EXPECT_EQ(gate->counts().queued + gate->counts().behind_probe, 2u);
    gate->close();
    // The runtime goes away with the waiters' frames and the running ticket.
    h.entries[0].result.reset();
  }
  auto c = gate->counts();
  EXPECT_EQ(c.running + c.queued + c.behind_probe, 0u);
  Harness h(1);
  h.gate = gate;
  auto& late = h.enter("a");
  ASSERT_TRUE(late.result);
  ASSERT_FALSE(late.result->ok());
  EXPECT_TRUE(late.result->error().closed);
}

}  // namespace
}  // namespace velk::room
