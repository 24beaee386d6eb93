// The streaming runner's own rules: archive checks, ERB layout, state
// handling of clone and reset, and the attenuation limit's extremes. Agreement
// with the published networks is tested from Python against ONNX Runtime.
#include "vi/model.hpp"
#include "vi/runner.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

namespace velk::vi {
namespace {

std::vector<float> noisy_tone(std::size_t hops, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> n(0.0f, 0.05f);
  std::vector<float> x(hops * Runner::kHop);
  for (std::size_t i = 0; i < x.size(); ++i)
    x[i] = 0.3f * std::sin(2.0f * 3.14159265f * 220.0f * static_cast<float>(i) / 48000.0f) *
               (0.5f + 0.5f * std::sin(static_cast<float>(i) / 4000.0f)) +
           n(rng);
  return x;
}

std::vector<float> run(Runner& r, const std::vector<float>& x) {
  std::vector<float> out(x.size());
  for (std::size_t i = 0; i < x.size(); i += Runner::kHop) {
    auto res = r.process(std::span<const float>(x).subspan(i, Runner::kHop),
                         std::span<float>(out).subspan(i, Runner::kHop));
    EXPECT_TRUE(res.ok());
  }
  return out;
}

std::unique_ptr<Runner> load() {
  auto r = Runner::load(embedded_model_archive(), RunnerParams{});
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return std::move(*r);
}

TEST(ViModel, ErbBandsCoverTheSpectrumWithAtLeastTwoBinsEach) {
  auto w = erb_band_widths(48000, 960, 32, 2);
  ASSERT_EQ(w.size(), 32u);
  EXPECT_EQ(std::accumulate(w.begin(), w.end(), 0), 481);
  for (int b : w) EXPECT_GE(b, 2);
  // Narrow bands at the bottom, wide at the top.
  EXPECT_EQ(w.front(), 2);
  EXPECT_GT(w.back(), 50);
}

TEST(ViModel, BrokenArchivesAreRefusedWithAReason) {
  auto good = embedded_model_archive();
  ASSERT_GT(good.size(), 1000000u);
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* text;
  };
  std::vector<Case> cases = {
      {{}, "gzip"},
      {{'n', 'o', 't', ' ', 'g', 'z'}, "gzip"},
      {std::vector<std::uint8_t>(good.begin(), good.begin() + good.size() / 2), "gzip"},
  };
  for (const auto& c : cases) {
    auto r = load_model(c.bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(c.text), std::string::npos) << r.error();
  }
  auto before = model_load_count();
  auto ok = load_model(good);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(model_load_count(), before + 1);
  EXPECT_EQ((*ok)->params.hop_size, 480);
  EXPECT_EQ((*ok)->params.nb_df, 96);
}

TEST(ViRunner, ClonesShareWeightsButNotStateAndResetRestoresAFreshRunner) {
  auto base = load();
  auto x = noisy_tone(60, 1);
  auto fresh = run(*base, x);
  // The template kept running; a clone still starts from scratch.
  auto clone = base->clone();
  EXPECT_EQ(&clone->model(), &base->model());
  EXPECT_EQ(run(*clone, x), fresh);
  // Reset of a used runner equals a fresh one.
  ASSERT_TRUE(clone->reset().ok());
  EXPECT_EQ(run(*clone, x), fresh);
  // State carries across hops: the same input after other audio differs.
  auto other = base->clone();
  run(*other, noisy_tone(20, 2));
  EXPECT_NE(run(*other, x), fresh);
}

TEST(ViRunner, ZeroAttenuationLimitPassesTheDelayedInput) {
  auto r = load();
  r->set_atten_lim(0.0f);
  auto x = noisy_tone(40, 3);
  auto y = run(*r, x);
  float max_err = 0.0f;
  for (std::size_t i = Runner::kLatencySamples; i < x.size(); ++i)
    max_err = std::max(max_err, std::fabs(y[i] - x[i - Runner::kLatencySamples]));
  EXPECT_LT(max_err, 1e-6f);
}

TEST(ViRunner, AttenuationLimitBoundsTheSuppression) {
  // Pure noise is suppressed hard without a limit, to about the limit with one.
  std::mt19937 rng(4);
  std::normal_distribution<float> n(0.0f, 0.05f);
  std::vector<float> x(200 * Runner::kHop);
  for (auto& v : x) v = n(rng);
  auto energy = [](const std::vector<float>& v) {
    double e = 0;
    for (std::size_t i = v.size() / 2; i < v.size(); ++i) e += double(v[i]) * v[i];
    return e;
  };
  auto unlimited = load();
  auto limited = unlimited->clone();
  limited->set_atten_lim(6.0f);
  const double in = energy(x);
  const double db_unlimited = 10 * std::log10(energy(run(*unlimited, x)) / in);
  const double db_limited = 10 * std::log10(energy(run(*limited, x)) / in);
  EXPECT_LT(db_unlimited, -15.0);
  EXPECT_GT(db_limited, -6.5);
  EXPECT_LT(db_limited, -2.0);
}

TEST(ViRunner, WrongHopSizeAndNonFiniteInputAreErrors) {
  auto r = load();
  std::vector<float> in(479), out(479);
  auto bad = r->process(in, out);
  ASSERT_FALSE(bad.ok());
  std::vector<float> nan(480, std::nanf("")), out2(480);
  auto r2 = r->process(nan, out2);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error(), "non-finite or out-of-range input");
}

}  // namespace
}  // namespace velk::vi
