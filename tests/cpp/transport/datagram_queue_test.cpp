// The datagram queues in virtual time: what goes stale, what a byte bound
// pushes out, and that every drop is counted once.
#include "transport/datagram_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace velk::transport {
namespace {

using namespace std::chrono_literals;

Bytes sized(std::size_t n, std::uint8_t tag) { return Bytes(std::vector<std::uint8_t>(n, tag)); }

std::vector<std::uint8_t> drain_tags(OutgoingDatagrams& q, Clock::time_point now) {
  std::vector<std::uint8_t> tags;
  while (auto d = q.front(now)) {
    tags.push_back((*d)[0]);
    q.pop_front(false);
  }
  return tags;
}

TEST(OutgoingDatagrams, StalenessIsJudgedWhenTheWriterLooks) {
  // Datagrams queued 0, 30, 60 and 90 ms in; the writer looks at `at`.
  struct Case {
    std::chrono::milliseconds at;
    std::vector<std::uint8_t> sent;
    std::uint64_t dropped;
  };
  const Case cases[] = {
      {50ms, {0, 1, 2, 3}, 0},   // nothing older than 100 ms yet
      {100ms, {0, 1, 2, 3}, 0},  // exactly 100 ms old is still fresh
      {101ms, {1, 2, 3}, 1},     // the first is stale
      {185ms, {3}, 3},
      {191ms, {}, 4},            // everything waited too long
  };
  for (const auto& c : cases) {
    ManualClock clock;
    const auto t0 = clock.now();
    OutgoingDatagrams q;
    for (std::uint8_t i = 0; i < 4; ++i) q.push(sized(100, i), t0 + i * 30ms);
    EXPECT_EQ(drain_tags(q, t0 + c.at), c.sent) << c.at.count() << " ms";
    EXPECT_EQ(q.dropped(), c.dropped) << c.at.count() << " ms";
    EXPECT_EQ(q.bytes(), 0u);
  }
}

TEST(OutgoingDatagrams, ByteBoundDropsTheOldestAndKeepsTheNewest) {
  ManualClock clock;
  OutgoingDatagrams q(1000, 100ms);
  for (std::uint8_t i = 0; i < 5; ++i) q.push(sized(300, i), clock.now());
  // 1500 bytes offered, 1000 allowed: the two oldest went.
  EXPECT_EQ(q.size(), 3u);
  EXPECT_EQ(q.bytes(), 900u);
  EXPECT_EQ(q.dropped(), 2u);
  // One datagram larger than the whole bound still goes out, alone.
  q.push(sized(5000, 9), clock.now());
  EXPECT_EQ(q.size(), 1u);
  EXPECT_EQ(q.dropped(), 5u);
  EXPECT_EQ(drain_tags(q, clock.now()), std::vector<std::uint8_t>{9});
}

TEST(OutgoingDatagrams, TheDefaultBoundIs256KiB) {
  ManualClock clock;
  OutgoingDatagrams q;
  for (int i = 0; i < 256; ++i) q.push(sized(1024, 1), clock.now());
  EXPECT_EQ(q.dropped(), 0u);
  q.push(sized(1, 2), clock.now());
  EXPECT_EQ(q.dropped(), 1u);
  EXPECT_EQ(q.bytes(), 255u * 1024 + 1);
}

TEST(OutgoingDatagrams, RefusedDatagramsAreCountedSentOnesAreNot) {
  ManualClock clock;
  OutgoingDatagrams q;
  for (std::uint8_t i = 0; i < 3; ++i) q.push(sized(10, i), clock.now());
  ASSERT_TRUE(q.front(clock.now()));
  q.pop_front(false);  // written
  q.pop_front(true);   // refused by the connection (too large for the path now)
  EXPECT_EQ(q.dropped(), 1u);
  EXPECT_EQ(q.size(), 1u);
  // What is left when the connection ends is forgotten, not counted.
  q.clear();
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(q.bytes(), 0u);
  EXPECT_EQ(q.dropped(), 1u);
  EXPECT_FALSE(q.front(clock.now()));
}

TEST(OutgoingDatagrams, WritersOnOtherThreadsKeepTheCountsExact) {
  ManualClock clock;
  OutgoingDatagrams q(64 * 100, 100ms);
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) q.push(sized(100, 1), clock.now());
    });
  std::uint64_t sent = 0;
  auto take = [&] {
    while (q.front(clock.now())) {
      q.pop_front(false);
      ++sent;
    }
  };
  for (int i = 0; i < 1000; ++i) take();
  for (auto& w : writers) w.join();
  take();
  EXPECT_EQ(sent + q.dropped(), std::uint64_t{kThreads * kEach});
  EXPECT_EQ(q.bytes(), 0u);
}

TEST(IncomingDatagrams, ByteBoundDropsTheOldestReceived) {
  IncomingDatagrams q(1000);
  std::uint64_t dropped = 0;
  for (std::uint8_t i = 0; i < 6; ++i) dropped += q.push(sized(300, i));
  EXPECT_EQ(dropped, 3u);
  EXPECT_EQ(q.bytes(), 900u);
  std::vector<std::uint8_t> order;
  while (auto d = q.pop()) order.push_back((*d)[0]);
  EXPECT_EQ(order, (std::vector<std::uint8_t>{3, 4, 5}));
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.bytes(), 0u);
  // A datagram larger than the bound is kept alone; nothing goes stale here.
  EXPECT_EQ(q.push(sized(10, 7)), 0u);
  EXPECT_EQ(q.push(sized(4000, 8)), 1u);
  EXPECT_EQ(q.size(), 1u);
}

}  // namespace
}  // namespace velk::transport
