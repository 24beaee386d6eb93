// Creation failures of the voice isolation effect and its model sharing, from
// the core library (the Python tests cover processing and reconfiguration).
#include "audio/pipeline.hpp"
#include "audio/vi_effect.hpp"
#include "vi/model.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velk::audio {
namespace {

// The loader's reason, here a gzip failure on four bytes, is wrapped in a fixed prefix; the
// pipeline error keeps that message but changes the kind.
TEST(ViEffect, AnUnreadableModelFailsCreationWithTheLoadersReason) {
  std::vector<std::uint8_t> garbage = {1, 2, 3, 4};
  auto r = VoiceIsolationProcessor::create_from(garbage, true, 100.0f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), VoiceIsolationError::Kind::InitializationFailed);
  EXPECT_EQ(r.error().message(), "failed to initialize voice isolation (gzip: corrupt or truncated archive)");
  auto pe = r.error().to_pipeline_error();
  EXPECT_EQ(pe.kind(), PipelineError::Kind::VoiceIsolationFailed);
  EXPECT_EQ(pe.message(), r.error().message());
  // Arguments are the model's frame size then the pipeline's: 512 expected, 480 delivered.
  EXPECT_EQ(VoiceIsolationError::unexpected_frame_size(512, 480).message(),
            "voice isolation model expects 512 samples per frame, pipeline delivers 480");
}

TEST(ViEffect, LiveEffectsShareOneModelAndTheNextLoadsItAgain) {
  // The load counter is process-wide, so counts are checked relative to start, not zero.
  const auto start = vi::model_load_count();
  Pipeline p;
  auto a = insert_vi(p, 0, true, 100.0f);
  ASSERT_TRUE(a.ok());
  auto b = insert_vi(p, 1, false, 6.0f);
  ASSERT_TRUE(b.ok());
  // Two live effects, one load: the second insert reuses the first's model.
  EXPECT_EQ(vi::model_load_count(), start + 1);
  // The disabled effect at index 1 reports status "disabled" with zeroed counters; its 6.0f limit
  // compares equal to 6.0.
  EXPECT_EQ(p.dump()[1], (nlohmann::json{{"type", "vi"},
                                         {"enabled", false},
                                         {"attenuation_limit_db", 6.0},
                                         {"failed", false},
                                         {"status", "disabled"},
                                         {"failures", 0},
                                         {"resets", 0},
                                         {"last_error", nullptr},
                                         {"cleaned_samples", to_json(SampleCounts{})}}));
  ASSERT_TRUE(p.remove(*a).ok());
  ASSERT_TRUE(p.remove(*b).ok());
  // With no effect left holding the model, a new insert loads it again, giving start + 2.
  auto c = insert_vi(p, 0, true, 100.0f);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(vi::model_load_count(), start + 2);
}

}  // namespace
}  // namespace velk::audio
