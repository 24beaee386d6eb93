/*
 * Cleans samples with a branch-free check that decides whether a span needs any work. SampleGuard
 * keeps a ring of the last period of cleaned samples and conceals corrupt ones from it, adding to
 * its running counts and warning once; clean_samples zeroes bad samples without any history. A
 * clean span only updates the ring, while the replace path repairs samples and records them in the
 * same pass.
 */
#include "audio/samples.hpp"

#include "util/log.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velk::audio {

SampleCounts& SampleCounts::operator+=(const SampleCounts& o) noexcept {
  nan += o.nan;
  infinite += o.infinite;
  out_of_range += o.out_of_range;
  subnormal += o.subnormal;
  blocks += o.blocks;
  return *this;
}

nlohmann::json to_json(const SampleCounts& c) {
  return {{"nan", c.nan},
          {"infinite", c.infinite},
          {"out_of_range", c.out_of_range},
          {"subnormal", c.subnormal},
          {"blocks", c.blocks}};
}

namespace {

// True for a sample needing no change: 0, or a normal value within the limit.
// Written without branches so that the scan over a block vectorises.
inline bool sample_ok(float x) noexcept {
  const float a = std::fabs(x);
  // Bitwise & and | avoid short-circuit branches. NaN fails every comparison and so is rejected,
  // and `a == 0` admits zero, which numeric_limits::min(), the smallest normal float, would
  // otherwise exclude along with subnormals.
  return ((a <= kSampleLimit) & (a >= std::numeric_limits<float>::min())) | (a == 0.0f);
}

}  // namespace

bool samples_clean(std::span<const float> samples) noexcept {
  bool ok = true;
  for (float x : samples) ok &= sample_ok(x);
  return ok;
}

SampleGuard::SampleGuard(std::string where, std::size_t period)
    : where_(std::move(where)), history_(std::max<std::size_t>(period, 1), 0.0f) {}

void SampleGuard::remember(std::span<const float> samples) {
  const std::size_t n = history_.size();
  // Only the last n samples matter; copying them in order and setting pos_ to 0 makes history_[0]
  // the oldest. With n = 960 and a 1920-sample span, samples [960, 1920) are kept.
  if (samples.size() >= n) {
    std::copy(samples.end() - static_cast<std::ptrdiff_t>(n), samples.end(), history_.begin());
    pos_ = 0;
    return;
  }
  for (float x : samples) {
    history_[pos_] = x;
    pos_ = pos_ + 1 == n ? 0 : pos_ + 1;
  }
}

SampleCounts SampleGuard::replace(std::span<float> samples) {
  SampleCounts c;
  const std::size_t n = history_.size();
  for (float& x : samples) {
    if (!sample_ok(x)) {
      if (std::isnan(x)) {
        ++c.nan;
        // history_[pos_] is the oldest entry, exactly one period earlier. Because replacements are
        // written back, a run of corrupt samples decays by 0.7 per period.
        x = kConcealGain * history_[pos_];
      } else if (std::isinf(x)) {
        ++c.infinite;
        x = kConcealGain * history_[pos_];
      } else if (std::fabs(x) > kSampleLimit) {
        ++c.out_of_range;
        x = kConcealGain * history_[pos_];
      } else {
        ++c.subnormal;
        x = 0.0f;
      }
      // The attenuated history itself can become subnormal.
      if (std::fabs(x) < std::numeric_limits<float>::min()) x = 0.0f;
    }
    // Every sample, repaired or not, enters the ring, so later concealment draws on cleaned
    // values.
    history_[pos_] = x;
    pos_ = pos_ + 1 == n ? 0 : pos_ + 1;
  }
  // Calls where only subnormals were found do not count as blocks.
  if (c.bad() > 0) c.blocks = 1;
  return c;
}

void SampleGuard::account(const SampleCounts& found) {
  counts_ += found;
  if (found.bad() > 0 && !warned_) {
    warned_ = true;
    log::get("audio")->warn(
        "{}: replaced {} NaN, {} infinite and {} out-of-range samples (beyond +-{}) by the audio 20 ms "
        "earlier; later ones are only counted (dump: \"cleaned_samples\")",
        where_, found.nan, found.infinite, found.out_of_range, kSampleLimit);
  }
}

bool SampleGuard::clean(std::span<float> samples) {
  if (samples_clean(samples)) {
    remember(samples);
    return false;
  }
  const SampleCounts found = replace(samples);
  account(found);
  // Subnormal-only input is fixed in place but reports false.
  return found.bad() > 0;
}

std::span<const float> SampleGuard::clean(std::span<const float> samples, std::vector<float>& scratch) {
  if (samples_clean(samples)) {
    remember(samples);
    return samples;
  }
  // The caller's read-only samples stay untouched; the returned span points into scratch and stays
  // valid only until scratch changes.
  scratch.assign(samples.begin(), samples.end());
  account(replace(scratch));
  return scratch;
}

SampleCounts clean_samples(std::span<float> samples) {
  SampleCounts c;
  for (float& x : samples) {
    if (sample_ok(x)) continue;
    if (std::isnan(x))
      ++c.nan;
    else if (std::isinf(x))
      ++c.infinite;
    else if (std::fabs(x) > kSampleLimit)
      ++c.out_of_range;
    else
      ++c.subnormal;
    x = 0.0f;
  }
  if (c.bad() > 0) c.blocks = 1;
  return c;
}

}  // namespace velk::audio
