/*
 * Checks the two converters between device audio and the pipeline's fixed 48 kHz stereo blocks of
 * 1920 samples, which come at 50 blocks a second. IngressResampler::step takes a span by
 * reference, consumes from it and returns a block once enough audio has collected, keeping the
 * rest internally across calls. EgressResampler::pop fills a caller buffer by pulling blocks from
 * a source callable only when its leftover samples run out, and reports whether every block it
 * drew from was silent. Rates are refused at creation with a message in the error string, and
 * passthrough at 48 kHz must keep samples bit-exact.
 */
#include "audio/resampler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

namespace velk::audio {
namespace {

TEST(IngressResampler, MonoFillsTheUpperHalfAndExpandsAtTheBoundary) {
  std::string error;
  auto r = IngressResampler::create(48000, false, error);
  ASSERT_TRUE(r);
  std::vector<float> in(959, 0.25f);
  std::span<const float> s(in);
  // step consumes the whole span even when no block is ready, buffering the 959 mono samples
  // internally.
  EXPECT_FALSE(r->step(s).has_value());  // 959 samples: no block
  EXPECT_TRUE(s.empty());
  float one = 0.25f;
  std::span<const float> last(&one, 1);
  auto block = r->step(last);
  ASSERT_TRUE(block.has_value());
  // The 960th mono sample completes a block; each mono sample appears on both channels scaled by
  // 0.70710677, about 1/sqrt(2).
  for (float v : block->samples) ASSERT_EQ(v, 0.25f * 0.70710677f);
  EXPECT_FALSE(block->silent);
  EXPECT_EQ(block->qos.size(), 1u);
}

TEST(IngressResampler, StereoPassThroughKeepsSamplesAndDropsAPartialFrame) {
  std::string error;
  auto r = IngressResampler::create(48000, true, error);
  ASSERT_TRUE(r);
  std::vector<float> in(1920 + 3);
  std::iota(in.begin(), in.end(), 0.0f);
  std::span<const float> s(in);
  auto block = r->step(s);
  ASSERT_TRUE(block.has_value());
  // At 48 kHz stereo the first 1920 samples come out unchanged in order.
  for (std::size_t i = 0; i < 1920; ++i) ASSERT_EQ(block->samples[i], static_cast<float>(i));
  // The three leftover samples are consumed from the span without yielding a block.
  EXPECT_FALSE(r->step(s).has_value());
  EXPECT_TRUE(s.empty());
}

TEST(IngressResampler, ConvertedRatesYieldTheExpectedBlockCount) {
  struct Case {
    std::uint32_t rate;
    bool stereo;
  };
  for (auto c : {Case{16000, false}, Case{44100, true}, Case{96000, false}}) {
    std::string error;
    auto r = IngressResampler::create(c.rate, c.stereo, error);
    ASSERT_TRUE(r);
    std::size_t ch = c.stereo ? 2 : 1;
    // One second in chunks of 10 ms.
    std::vector<float> chunk(c.rate / 100 * ch, 0.1f);
    int blocks = 0;
    for (int i = 0; i < 100; ++i) {
      std::span<const float> s(chunk);
      while (r->step(s)) ++blocks;
      ASSERT_TRUE(s.empty());
    }
    // 50 blocks per second minus the converter's latency.
    EXPECT_GE(blocks, 48) << c.rate;
    EXPECT_LE(blocks, 50) << c.rate;
  }
}

// One large push yields what the same audio in 10 ms chunks does: the converter may take all of
// it at once and hand it out over later calls, and none of it may stay behind.
TEST(IngressResampler, OneLargePushYieldsEveryBlock) {
  struct Case {
    std::uint32_t rate;
    bool stereo;
    std::size_t frames;
  };
  for (auto c : {Case{16000, false, 16000}, Case{16000, false, 1600}, Case{22050, false, 22050},
                 Case{44100, false, 44100}, Case{44100, true, 88200}, Case{8000, false, 8000},
                 Case{96000, false, 96000}}) {
    std::string error;
    auto r = IngressResampler::create(c.rate, c.stereo, error);
    ASSERT_TRUE(r);
    std::size_t ch = c.stereo ? 2 : 1;
    std::vector<float> in(c.frames * ch, 0.1f);
    std::span<const float> s(in);
    int blocks = 0;
    while (r->step(s)) ++blocks;
    EXPECT_TRUE(s.empty());
    // 50 blocks per second, less the converter's latency (at most two blocks).
    int expected = static_cast<int>(c.frames * 50 / c.rate);
    EXPECT_GE(blocks, expected - 2) << c.rate << " Hz, " << c.frames << " frames";
    EXPECT_LE(blocks, expected) << c.rate << " Hz, " << c.frames << " frames";
  }
}

// Rates more than 256 times from 48 kHz are beyond the converter's range: refused at creation
// rather than silently producing nothing.
TEST(Resamplers, UnusableRatesAreRefused) {
  // The accepted range runs from 188, the first integer above 48000 / 256 = 187.5, up to 48000 *
  // 256 = 12288000; both converters use the same message.
  for (std::uint32_t rate : {0u, 1u, 63u, 100u, 187u, 12288001u}) {
    std::string in_error, out_error;
    EXPECT_FALSE(IngressResampler::create(rate, false, in_error)) << rate;
    EXPECT_FALSE(EgressResampler::create(rate, true, out_error)) << rate;
    EXPECT_EQ(in_error, "unsupported sample rate " + std::to_string(rate) + " Hz; must be in range 188..=12288000");
    EXPECT_EQ(out_error, in_error);
  }
  for (std::uint32_t rate : {188u, 12288000u}) {
    std::string error;
    EXPECT_TRUE(IngressResampler::create(rate, false, error)) << rate;
    EXPECT_TRUE(EgressResampler::create(rate, false, error)) << rate;
  }
}

// Blocks numbered by their first sample; `silent` follows a pattern.
struct BlockSource {
  bool stereo_ramp = true;
  // Cycled by block count, so a pattern of length n repeats every n blocks; when empty, no block
  // is silent.
  std::vector<bool> silent_pattern;
  std::size_t taken = 0;
  Block operator()() {
    Block b;
    // Every sample equals its index in the whole stream, so concatenated output must read 0, 1, 2,
    // ... with nothing lost or repeated.
    for (std::size_t i = 0; i < kBlockSamples; ++i) b.samples[i] = static_cast<float>(taken * kBlockSamples + i);
    b.silent = silent_pattern.empty() ? false : silent_pattern[taken % silent_pattern.size()];
    ++taken;
    return b;
  }
};

TEST(EgressResampler, StereoPassThroughCarriesTheRemainderAcrossPops) {
  std::string error;
  auto r = EgressResampler::create(48000, true, error);
  ASSERT_TRUE(r);
  BlockSource src;
  std::vector<float> all;
  // 7922 samples in all, including a zero-length pop; the leftover of each pulled block must carry
  // into the next pop.
  for (std::size_t n : {1000u, 1000u, 0u, 3000u, 1920u, 2u}) {
    std::vector<float> out(n, -1.0f);
    auto silent = r->pop(out, src, error);
    ASSERT_TRUE(silent);
    all.insert(all.end(), out.begin(), out.end());
  }
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], static_cast<float>(i)) << i;
  // Blocks pulled equal the sample count rounded up to whole blocks: 7922 / 1920 rounds up to 5.
  EXPECT_EQ(src.taken, (all.size() + 1919) / 1920);
}

TEST(EgressResampler, MonoMixDownAndSilentFlags) {
  std::string error;
  auto r = EgressResampler::create(48000, false, error);
  ASSERT_TRUE(r);
  int calls = 0;
  auto equal_channels = [&]() {
    Block b;
    for (auto& v : b.samples) v = 0.5f;
    b.silent = (calls++ % 2) == 1;  // voiced, silent, voiced, ...
    return b;
  };
  std::vector<float> out(960);
  auto s1 = r->pop(out, equal_channels, error);
  ASSERT_TRUE(s1);
  EXPECT_FALSE(*s1);
  // Each channel is scaled by 1.4142135 and the two are averaged, so 0.5 on both channels gives
  // 0.5 * 1.4142135.
  for (float v : out) ASSERT_EQ(v, (0.5f * 1.4142135f + 0.5f * 1.4142135f) * 0.5f);
  std::vector<float> two(1920);
  // 1920 mono samples need two blocks, one silent and one voiced, and any voiced block makes the
  // result false.
  EXPECT_FALSE(*r->pop(two, equal_channels, error));  // silent and voiced blocks: not silent
  std::vector<float> none;
  // An empty buffer pulls nothing and reports silent.
  EXPECT_TRUE(*r->pop(none, equal_channels, error));  // nothing needed: true
  std::vector<float> half(480);
  EXPECT_TRUE(*r->pop(half, equal_channels, error));  // block 4 is silent
  // The second half of block 4 comes from the leftover, so no fifth block is pulled.
  EXPECT_TRUE(*r->pop(half, equal_channels, error));  // from its remainder only
  EXPECT_EQ(calls, 4);
}

TEST(EgressResampler, PopsOf441At44100PullBlocksOnlyWhenTheRemainderRunsOut) {
  for (bool stereo : {false, true}) {
    std::string error;
    auto r = EgressResampler::create(44100, stereo, error);
    ASSERT_TRUE(r);
    std::size_t pulls = 0;
    bool pulled_early = false;
    auto source = [&]() {
      // Flags a pull made while leftover samples still remain, which pop must not do.
      if (r->remainder() > 0) pulled_early = true;
      ++pulls;
      Block b;
      for (std::size_t i = 0; i < kBlockFrames; ++i) {
        float v = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(pulls * kBlockFrames + i) / 48000.0f);
        b.samples[2 * i] = b.samples[2 * i + 1] = v;
      }
      return b;
    };
    std::size_t n = stereo ? 882 : 441;
    std::vector<float> out(n);
    for (int i = 0; i < 500; ++i) {
      // Prefilling with 7 makes any sample the pop leaves unwritten fail the bound of 2 below,
      // since the tone peaks at 0.5.
      std::fill(out.begin(), out.end(), 7.0f);
      ASSERT_TRUE(r->pop(out, source, error)) << error;
      for (float v : out) ASSERT_LT(std::abs(v), 2.0f);
    }
    EXPECT_FALSE(pulled_early);
    // 500 pops of 10 ms are 5 s = 250 blocks, plus the converter's latency.
    EXPECT_GE(pulls, 250u);
    // At 44.1 kHz, 441 frames are 10 ms, so 500 pops need 250 blocks; the extra room allows up to
    // three more.
    EXPECT_LE(pulls, 253u);
  }
}

TEST(EgressResampler, OddStereoLengthGetsAZeroLastSample) {
  std::string error;
  auto r = EgressResampler::create(48000, true, error);
  ASSERT_TRUE(r);
  BlockSource src;
  std::vector<float> out(5, -1.0f);
  ASSERT_TRUE(r->pop(out, src, error));
  // Five stereo samples get two whole frames and a zero for the odd last sample, and the
  // unfinished frame stays in the leftover.
  EXPECT_EQ(out, (std::vector<float>{0, 1, 2, 3, 0}));
  std::vector<float> next(2);
  ASSERT_TRUE(r->pop(next, src, error));
  // The next pop resumes with the frame that was not consumed, 4 and 5.
  EXPECT_EQ(next, (std::vector<float>{4, 5}));
}

}  // namespace
}  // namespace velk::audio
