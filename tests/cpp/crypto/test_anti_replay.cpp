// Replay windows: the documented sequences, the window edges, and long random sequences
// against a reference model kept as a set of counters.
#include <random>
#include <set>

#include "crypto/helpers.hpp"

namespace {

using velk::crypto::AntiReplay;

struct Step {
  uint32_t counter;
  bool replay;
};

struct SequenceCase {
  const char* name;
  uint32_t slots;
  std::vector<Step> steps;
};

TEST(AntiReplay, Sequences) {
  const std::vector<SequenceCase> cases = {
      {"out of order within the window", 32, {{5, false}, {3, false}, {4, false}, {3, true}}},
      {"slide leaves 9..40", 32, {{40, false}, {8, true}, {20, false}, {20, true}, {9, false}, {9, true}}},
      {"far first counter resets past it", 32, {{100, false}, {100, true}, {99, true}, {69, true}, {1, true}, {101, false}}},
      {"counter 0 is below the first base", 32, {{0, true}, {1, false}, {0, true}}},
      {"just below 2N slides to 33..64", 32, {{64, false}, {32, true}, {33, false}, {33, true}}},
      {"2N exactly resets", 32, {{65, false}, {64, true}, {66, false}}},
      {"last slot then one past", 32, {{32, false}, {1, false}, {33, false}, {1, true}, {2, false}}},
      {"contiguous run moves the base", 32, {{1, false}, {2, false}, {3, false}, {2, true}, {35, false}, {4, false}}},
      {"zero slots: strictly increasing", 0, {{7, false}, {7, true}, {6, true}, {8, false}, {100, false}, {99, true}}},
      {"zero slots: first counter 1", 0, {{1, false}, {1, true}, {2, false}}},
      {"largest counter does not wrap", 32, {{0xFFFFFFFFu, false}, {0xFFFFFFFFu, true}, {1, true}, {0xFFFFFFF0u, true}}},
      {"largest counter, zero slots", 0, {{0xFFFFFFFFu, false}, {0xFFFFFFFFu, true}, {1, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AntiReplay w(c.slots);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(w.is_replay(c.steps[i].counter), c.steps[i].replay) << "step " << i << " counter " << c.steps[i].counter;
    }
  }
}

TEST(AntiReplay, WindowAfterSlideCoversNineToForty) {
  AntiReplay w(32);
  EXPECT_FALSE(w.is_replay(40));
  EXPECT_EQ(w.base(), 9u);
  for (uint32_t c = 9; c < 40; ++c) EXPECT_FALSE(w.is_replay(c)) << c;
  EXPECT_EQ(w.base(), 41u);  // every counter up to 40 seen: the base moved past them
}

// Reference model: the same rules over a set instead of a ring.
class ReferenceWindow {
 public:
  explicit ReferenceWindow(uint64_t n) : n_(n) {}
  bool is_replay(uint64_t c) {
    if (c < base_) return true;
    if (c - base_ >= 2 * n_) {
      base_ = c + 1;
      seen_.clear();
      return false;
    }
    if (c - base_ >= n_) {
      base_ = c - n_ + 1;
      seen_.erase(seen_.begin(), seen_.lower_bound(base_));
    }
    const bool replay = !seen_.insert(c).second;
    while (!seen_.empty() && *seen_.begin() == base_) {
      seen_.erase(seen_.begin());
      ++base_;
    }
    return replay;
  }
  uint64_t base() const { return base_; }

 private:
  uint64_t n_;
  uint64_t base_ = 1;
  std::set<uint64_t> seen_;
};

TEST(AntiReplay, RandomSequencesMatchReferenceAndNeverAcceptTwice) {
  std::mt19937_64 rng(12345);
  for (uint32_t slots : {32u, 0u, 1u, 5u}) {
    for (int run = 0; run < 20; ++run) {
      AntiReplay w(slots);
      ReferenceWindow ref(slots);
      std::set<uint32_t> accepted;
      uint32_t highest = 0;
      uint32_t next = 1;
      for (int i = 0; i < 5000; ++i) {
        // Mostly near the front, some reordering, some duplicates, occasional jumps.
        const int pick = static_cast<int>(rng() % 100);
        uint32_t c;
        if (pick < 60) c = next++;
        else if (pick < 85) c = next > 40 ? next - 1 - static_cast<uint32_t>(rng() % 40) : next;
        else if (pick < 95) c = next + static_cast<uint32_t>(rng() % 80);
        else c = next = next + 60 + static_cast<uint32_t>(rng() % 200);
        const bool replay = w.is_replay(c);
        ASSERT_EQ(replay, ref.is_replay(c)) << "slots " << slots << " step " << i << " counter " << c;
        ASSERT_EQ(w.base(), ref.base());
        if (!replay) {
          ASSERT_TRUE(accepted.insert(c).second) << "counter accepted twice: " << c;
          if (c > highest) highest = c;
        } else {
          ASSERT_LE(c, highest) << "a counter above every accepted one was refused";
        }
      }
    }
  }
}

}  // namespace
