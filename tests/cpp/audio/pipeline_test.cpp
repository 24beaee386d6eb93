/*
 * Exercises Pipeline, an ordered list of owned effects addressed by stable ids, through insertion,
 * moving, removal, lookup, processing, dumping, typed reconfiguration, poisoning and concurrent
 * mutation. Three small effects make the chain observable: MarkEffect folds its mark into sample 0
 * so the result shows the order, DelayEffect holds one block back, and ThrowingEffect throws from
 * process. The order helper reads ids index by index to compare the whole list at once. Each test
 * builds its own Pipeline, so no state is shared between tests.
 */
#include "audio/pipeline.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <thread>

namespace velk::audio {
namespace {

// An effect that tags blocks with its own mark so the chain order is visible:
// the marks read as decimals, the latest effect's first (values stay within
// the valid sample range, which the pipeline enforces before each effect).
class MarkEffect final : public Effect {
 public:
  explicit MarkEffect(float mark) : mark_(mark) {}
  EffectType type() const noexcept override { return EffectType::Custom; }
  void process(std::optional<Block>& block) override {
    // Each mark shifts the previous value one decimal place down and adds its own mark in the
    // first place, so with marks 1 then 2 a zero becomes 0.1 and then 0.21; an empty optional is
    // left untouched.
    if (block) block->samples[0] = block->samples[0] * 0.1f + mark_ * 0.1f;
  }
  nlohmann::json dump() const override { return {{"mark", mark_}}; }

 private:
  float mark_;
};

// Holds every block back and releases the previous one (one block of delay).
class DelayEffect final : public Effect {
 public:
  // Reporting Vad is what get_type returns for this effect and what the mismatch message of
  // update_effect_as<DelayEffect> names.
  static constexpr EffectType kType = EffectType::Vad;
  EffectType type() const noexcept override { return kType; }
  // The incoming block is parked and the previously parked one goes on, so the very first call
  // passes on an empty optional.
  void process(std::optional<Block>& block) override { std::swap(block, held_); }
  nlohmann::json dump() const override { return {{"type", "delay"}}; }
  std::optional<Block> held_;
  // Bumped by the update_effect_as callback, which returns the new count.
  int configured = 0;
};

class ThrowingEffect final : public Effect {
 public:
  EffectType type() const noexcept override { return EffectType::Custom; }
  void process(std::optional<Block>&) override { throw std::runtime_error("boom"); }
  nlohmann::json dump() const override { return nullptr; }
};

std::vector<EffectId> order(const Pipeline& p) {
  std::vector<EffectId> ids;
  // Index-based listing of the ids, used to check the whole order after a move.
  for (std::size_t i = 0; i < p.len(); ++i) ids.push_back(p.get_id(i).value());
  return ids;
}

TEST(Pipeline, InsertChecksIndexAndHandsOutDistinctNonZeroIds) {
  Pipeline p;
  // Inserting into an empty list accepts only index 0, so index 1 is refused and the message gives
  // len() as the maximum.
  auto bad = p.insert(1, std::make_unique<MarkEffect>(1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "index 1 out of bounds for index (max: 0)");
  EXPECT_EQ(bad.error().kind(), PipelineError::Kind::IndexOutOfBounds);
  std::set<EffectId> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = p.insert(0, std::make_unique<MarkEffect>(1));
    ASSERT_TRUE(id);
    EXPECT_NE(*id, 0u);
    // Every id handed out must be non-zero with the top bit clear, and the set checks that all 50
    // differ.
    EXPECT_LT(*id, 0x80000000u);
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 50u);
  // Lookups accept only indices below len(), unlike insert, which also accepts len() itself.
  auto get = p.get_id(50);
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().message(), "index 50 out of bounds for index (max: 50)");
}

TEST(Pipeline, MoveNamesAGapInTheCurrentOrder) {
  struct Case {
    int effect;  // 0 = A, 1 = B, 2 = C
    std::size_t new_index;
    std::vector<int> expected;  // resulting order, or empty for the error
  };
  // With gaps numbered 0|A|1|B|2|C|3, moving A to gap 2 gives B A C, while gaps 0 and 1 border A
  // and leave the order unchanged; gap 4 is past the last gap 3 and fails.
  const Case cases[] = {
      {0, 2, {1, 0, 2}}, {0, 3, {1, 2, 0}}, {2, 0, {2, 0, 1}}, {0, 1, {0, 1, 2}},
      {0, 0, {0, 1, 2}}, {1, 0, {1, 0, 2}}, {2, 3, {0, 1, 2}}, {0, 4, {}},
  };
  for (const auto& c : cases) {
    Pipeline p;
    EffectId ids[3];
    // Inserting at 0, 1 and 2 in turn builds the order A B C.
    for (int i = 0; i < 3; ++i) ids[i] = p.insert(static_cast<std::size_t>(i), std::make_unique<MarkEffect>(1)).value();
    auto r = p.move(ids[c.effect], c.new_index);
    if (c.expected.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "index 4 out of bounds for new_index (max: 3)");
      continue;
    }
    ASSERT_TRUE(r);
    std::vector<EffectId> want;
    for (int e : c.expected) want.push_back(ids[e]);
    EXPECT_EQ(order(p), want) << "effect " << c.effect << " to " << c.new_index;
  }
}

TEST(Pipeline, RemoveLookupAndNotFound) {
  Pipeline p;
  EffectId a = p.insert(0, std::make_unique<MarkEffect>(1)).value();
  EffectId b = p.insert(1, std::make_unique<DelayEffect>()).value();
  EXPECT_EQ(p.get_index(b).value(), 1u);
  EXPECT_EQ(p.get_type(b).value(), EffectType::Vad);
  EXPECT_EQ(p.get_type(a).value(), EffectType::Custom);
  auto removed = p.remove(a);
  ASSERT_TRUE(removed);
  // remove hands back ownership of the removed effect, and the later effect's index shifts down
  // from 1 to 0.
  EXPECT_EQ((*removed)->type(), EffectType::Custom);
  EXPECT_EQ(p.get_index(b).value(), 0u);
  // Once removed, the id is unknown to remove, get_index and move alike, each giving the same
  // not-found message.
  for (auto r : {p.remove(a).error().message(), p.get_index(a).error().message(),
                 p.move(a, 0).error().message()}) {
    EXPECT_EQ(r, fmt::format("effect with id {} not found", a));
  }
}

TEST(Pipeline, ProcessRunsEffectsInListOrderAndPassesOptionalBlocks) {
  Pipeline p;
  auto run = [&](float first) {
    Block b;
    b.samples[0] = first;
    auto r = p.process(std::move(b));
    EXPECT_TRUE(r);
    return std::move(r).value();
  };
  // With no effects the block comes back as it went in.
  EXPECT_EQ(run(5)->samples[0], 5.0f);  // empty pipeline: unchanged
  EffectId one = p.insert(0, std::make_unique<MarkEffect>(1)).value();
  p.insert(1, std::make_unique<MarkEffect>(2)).value();
  // Mark 1 then mark 2: 0 becomes 0.1 and then 0.1 * 0.1 + 0.2 = 0.21.
  EXPECT_FLOAT_EQ(run(0)->samples[0], 0.21f);
  ASSERT_TRUE(p.move(one, 2));
  // Moving the first effect to gap 2 puts it last, so mark 2 runs first: 0.2, then 0.02 + 0.1 =
  // 0.12.
  EXPECT_FLOAT_EQ(run(0)->samples[0], 0.12f);
  EffectId delay = p.insert(0, std::make_unique<DelayEffect>()).value();
  // The delay now runs first and parks this block, so the marks see an empty optional and the
  // result is empty.
  EXPECT_FALSE(run(0.7f).has_value());  // held back
  // The parked 0.7 goes through mark 2 and then mark 1: 0.07 + 0.2 = 0.27, then 0.027 + 0.1 =
  // 0.127.
  EXPECT_FLOAT_EQ(run(0.8f)->samples[0], 0.127f);  // the earlier block comes out
  EXPECT_EQ(p.dump().dump(), R"([{"type":"delay"},{"mark":2.0},{"mark":1.0}])");

  // Kind-specific reconfiguration finds the effect and checks its class.
  auto ok = p.update_effect_as<DelayEffect>(delay, [](DelayEffect& d) -> PipelineResult<int> {
    return ++d.configured;
  });
  EXPECT_EQ(ok.value(), 1);
  // The id names a MarkEffect, so the class check fails and the callback's result is not returned.
  auto wrong = p.update_effect_as<DelayEffect>(one, [](DelayEffect&) -> PipelineResult<int> { return 0; });
  EXPECT_EQ(wrong.error().message(), "effect is not of type Vad");
}

TEST(Pipeline, AFailingEffectPoisonsThePipeline) {
  Pipeline p;
  p.insert(0, std::make_unique<MarkEffect>(1)).value();
  EXPECT_EQ(Pipeline().dump().dump(), "[]");
  p.insert(1, std::make_unique<ThrowingEffect>()).value();
  // The exception escapes process, and after it every operation reports the poisoned state.
  EXPECT_THROW((void)p.process(Block()), std::runtime_error);
  auto again = p.process(Block());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "lock poisoned");
  // A poisoned pipeline reports a length of zero, and its dump is the same empty array as a fresh
  // pipeline's.
  EXPECT_EQ(p.len(), 0u);
  EXPECT_EQ(p.get_id(0).error().message(), "lock poisoned");
  EXPECT_EQ(p.insert(0, std::make_unique<MarkEffect>(1)).error().message(), "lock poisoned");
  EXPECT_EQ(p.dump().dump(), "[]");
}

TEST(Pipeline, ReconfiguredFromAnotherThreadWhileBlocksFlow) {
  Pipeline p;
  std::atomic<bool> stop{false};
  // Every inserted effect has mark 0, which maps 0 to 0, so any interleaving of insert, move and
  // remove with process still yields exactly 0 and never holds a block back.
  std::thread mutator([&]() {
    std::vector<EffectId> ids;
    for (int i = 0; !stop; ++i) {
      ids.push_back(p.insert(0, std::make_unique<MarkEffect>(0)).value());
      if (ids.size() > 3) {
        // Moving to gap len() sends the oldest effect to the end before removing it, so the list
        // never grows past four entries.
        ASSERT_TRUE(p.move(ids.front(), p.len()));
        ASSERT_TRUE(p.remove(ids.front()));
        ids.erase(ids.begin());
      }
    }
  });
  for (int i = 0; i < 2000; ++i) {
    Block b;
    b.samples[0] = 0.0f;
    auto r = p.process(std::move(b));
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->samples[0], 0.0f);
  }
  stop = true;
  mutator.join();
  EXPECT_LE(p.len(), 4u);
}

}  // namespace
}  // namespace velk::audio
