#include "protocol/ids.hpp"
#include "protocol/random.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

using namespace velk::protocol;

TEST(Random, F32StaysInClosedUnitInterval) {
  for (int i = 0; i < 10000; ++i) {
    const float f = random_f32();
    ASSERT_GE(f, 0.0f);
    ASSERT_LE(f, 1.0f);
  }
  // The conversion's rounding: the largest draws give exactly 1.0.
  EXPECT_EQ(static_cast<float>(0xFFFFFFFFu) * 0x1p-32f, 1.0f);
}

TEST(Random, UuidShape) {
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    const std::string u = random_uuid_v4();
    ASSERT_EQ(u.size(), 37u);
    for (std::size_t k = 0; k < u.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23 || k == 28) {
        ASSERT_EQ(u[k], '-') << u;
      } else {
        ASSERT_TRUE((u[k] >= '0' && u[k] <= '9') || (u[k] >= 'A' && u[k] <= 'F')) << u;
      }
    }
    const unsigned b6 = std::stoul(u.substr(16, 2), nullptr, 16);
    EXPECT_EQ(b6 & 0x40u, 0x40u) << u;
    EXPECT_EQ(b6 & 0x0Fu, 0u) << u;
    const std::string b8 = u.substr(21, 2);
    EXPECT_TRUE(b8 == "80" || b8 == "C0") << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 500u);
}

TEST(Random, Mcg31FollowsItsRecurrence) {
  MCG31 g = MCG31::create();
  EXPECT_EQ(g.increment & 1u, 1u);
  EXPECT_LT(g.value, 1u << 31);
  std::uint32_t v = g.next();
  for (int i = 0; i < 1000; ++i) {
    const std::uint32_t w = g.next();
    ASSERT_LT(w, 1u << 31);
    ASSERT_EQ(w, (v * 20501397u + g.increment) & 0x7FFFFFFFu);
    v = w;
  }
  // A copy continues the same sequence.
  MCG31 copy = g;
  EXPECT_EQ(copy.next(), g.next());
  // Known values for a fixed state.
  MCG31 fixed{3, 1};
  EXPECT_EQ(fixed.next(), 20501400u);
  EXPECT_EQ(fixed.next(), static_cast<std::uint32_t>((20501400ull * 20501397ull + 3) % (1ull << 31)));
}

TEST(Ids, NextIdIsUniqueAcrossThreadsAndUniqueIdIsStable) {
  const std::uint32_t first = next_id();
  EXPECT_GE(first, 1u);
  std::vector<std::vector<std::uint32_t>> drawn(4);
  std::vector<std::thread> threads;
  for (auto& d : drawn)
    threads.emplace_back([&d] {
      for (int i = 0; i < 1000; ++i) d.push_back(next_id());
    });
  for (auto& t : threads) t.join();
  std::set<std::uint32_t> all;
  for (auto& d : drawn) all.insert(d.begin(), d.end());
  EXPECT_EQ(all.size(), 4000u);
  EXPECT_GT(*all.begin(), first);

  const std::string& a = get_unique_id();
  EXPECT_EQ(a.size(), 37u);
  EXPECT_EQ(&a, &get_unique_id());
  EXPECT_EQ(a, get_unique_id());
}
