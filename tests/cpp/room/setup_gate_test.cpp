// The pool's set-up gate: at most `limit` set-ups at once, the others in
// arrival order; attempts to an address nobody has reached wait for the one
// trying it and share its failure; withdrawn requests leave no trace.
#include "room/setup_gate.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velk::room {
namespace {

struct Entry {
  std::uint64_t id = 0;
  std::optional<SetupGate::Turn> turn;
  int calls = 0;

  // Holds a ticket not yet released.
  bool granted() const { return turn && turn->ok() && static_cast<bool>(turn->value()); }
  SetupGate::Ticket& ticket() { return turn->value(); }
  std::string refusal() const { return turn && !turn->ok() ? turn->error().message : "(none)"; }
};

struct Harness {
  std::shared_ptr<SetupGate> gate;
  std::deque<Entry> entries;  // (stable addresses)

  explicit Harness(std::size_t limit) : gate(SetupGate::create(limit)) {}

  Entry& enter(std::string address) {
    Entry& e = entries.emplace_back();
    e.id = gate->request(std::move(address), [&e](SetupGate::Turn t) {
      ++e.calls;
      e.turn.emplace(std::move(t));
    });
    return e;
  }
  std::vector<std::size_t> granted() const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (entries[i].granted()) out.push_back(i);
    return out;
  }
  bool idle() const {
    auto c = gate->counts();
    return c.running + c.queued + c.behind_probe == 0;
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
  EXPECT_EQ(h.granted(), (std::vector<std::size_t>{0, 2}));
  h.entries[0].ticket().unreachable("no answer");
  h.entries[0].ticket().release();
  h.entries[2].ticket().release();
  EXPECT_EQ(h.granted(), (std::vector<std::size_t>{3, 4}));
  for (auto i : {3, 4}) h.entries[i].ticket().release();
  h.entries[5].ticket().release();
  for (const auto& e : h.entries) EXPECT_EQ(e.calls, 1);
  EXPECT_TRUE(h.idle());
  c = h.gate->counts();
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
      for (int i = 1; i < 4; ++i) EXPECT_EQ(h.entries[i].refusal(), "connect timeout");
      EXPECT_EQ(h.gate->counts().shared_failures, 3u);
      // The next attempt probes again.
      EXPECT_TRUE(h.enter("dead").granted());
    } else if (c.outcome == 1) {
      // As soon as the server answers, the waiters go ahead (the probe still runs).
      h.entries[0].ticket().reached();
      EXPECT_EQ(h.granted(), (std::vector<std::size_t>{0, 1, 2, 3, 4}));
      // ... and later attempts wait for nobody while the address works.
      EXPECT_TRUE(h.enter("dead").granted());
      // A failure reported after the answer changes nothing for others.
      h.entries[0].ticket().unreachable("connect timeout");
      h.entries[0].ticket().release();
      EXPECT_TRUE(h.enter("dead").granted());
    } else {
      h.entries[0].ticket().release();
      // The next waiter probes in its place; the rest wait on.
      EXPECT_EQ(h.granted(), (std::vector<std::size_t>{1, 4}));
      EXPECT_EQ(h.gate->counts().behind_probe, 2u);
      h.entries[1].ticket().unreachable("port unreachable");
      h.entries[1].ticket().release();
      EXPECT_EQ(h.entries[2].refusal(), "port unreachable");
      EXPECT_EQ(h.entries[3].refusal(), "port unreachable");
    }
    for (auto& e : h.entries) {
      EXPECT_EQ(e.calls, 1);
      if (e.granted()) e.ticket().release();
    }
    EXPECT_TRUE(h.idle());
  }
}

TEST(SetupGate, WithdrawnRequestsLeaveAndPassTheProbeOn) {
  Harness h(1);
  h.enter("busy");                      // 0 runs
  auto& probe = h.enter("dead");        // 1 queued as the probe of "dead"
  auto& behind = h.enter("dead");       // 2 waits for 1
  auto& queued = h.enter("elsewhere");  // 3 queued
  EXPECT_EQ(h.gate->counts().queued, 2u);
  h.gate->withdraw(probe.id);
  EXPECT_EQ(probe.calls, 0);
  // Its place in the queue (ahead of 3) went to the next attempt at its address.
  h.entries[0].ticket().release();
  EXPECT_TRUE(behind.granted());
  EXPECT_FALSE(queued.granted());
  h.gate->withdraw(queued.id);
  h.gate->withdraw(behind.id);  // answered already: ignored
  EXPECT_TRUE(behind.granted());
  behind.ticket().release();
  EXPECT_EQ(queued.calls, 0);
  EXPECT_TRUE(h.idle());
  EXPECT_EQ(h.gate->counts().peak_running, 1u);
}

TEST(SetupGate, ClosedGateRefusesAndKeepsWaitersUntilWithdrawn) {
  Harness h(1);
  h.enter("a");
  auto& waiting = h.enter("a");
  auto& queued = h.enter("b");
  h.gate->close();
  // A dropped ticket (a turn answered into a queue that is gone) frees its place, but a closed
  // gate grants nothing more.
  h.entries[0].turn.reset();
  EXPECT_EQ(waiting.calls + queued.calls, 0);
  h.gate->withdraw(waiting.id);
  h.gate->withdraw(queued.id);
  EXPECT_TRUE(h.idle());
  auto& late = h.enter("a");
  ASSERT_TRUE(late.turn);
  ASSERT_FALSE(late.turn->ok());
  EXPECT_TRUE(late.turn->error().closed);
}

}  // namespace
}  // namespace velk::room
