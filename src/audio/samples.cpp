#include "audio/samples.hpp"

#include "util/log.hpp"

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
  return ((a <= kSampleLimit) & (a >= std::numeric_limits<float>::min())) | (a == 0.0f);
}

}  // namespace

bool samples_clean(std::span<const float> samples) noexcept {
  bool ok = true;
  for (float x : samples) ok &= sample_ok(x);
  return ok;
}

SampleCounts clean_samples(std::span<float> samples) noexcept {
  SampleCounts c;
  if (samples_clean(samples)) return c;
  for (float& x : samples) {
    if (sample_ok(x)) continue;
    if (std::isnan(x)) {
      ++c.nan;
      x = 0.0f;
    } else if (std::isinf(x)) {
      ++c.infinite;
      x = 0.0f;
    } else if (std::fabs(x) > kSampleLimit) {
      ++c.out_of_range;
      x = std::copysign(kSampleLimit, x);
    } else {
      ++c.subnormal;
      x = 0.0f;
    }
  }
  if (c.bad() > 0) c.blocks = 1;
  return c;
}

void SampleGuard::account(const SampleCounts& found) {
  counts_ += found;
  if (found.bad() > 0 && !warned_) {
    warned_ = true;
    log::get("audio")->warn(
        "{}: replaced {} NaN, {} infinite and {} out-of-range samples (NaN and infinities by 0, "
        "values beyond +-{} clamped); later ones are only counted (dump: \"cleaned_samples\")",
        where_, found.nan, found.infinite, found.out_of_range, kSampleLimit);
  }
}

bool SampleGuard::clean(std::span<float> samples) {
  if (samples_clean(samples)) return false;
  const SampleCounts found = clean_samples(samples);
  account(found);
  return found.bad() > 0;
}

std::span<const float> SampleGuard::clean(std::span<const float> samples, std::vector<float>& scratch) {
  if (samples_clean(samples)) return samples;
  scratch.assign(samples.begin(), samples.end());
  account(clean_samples(scratch));
  return scratch;
}

}  // namespace velk::audio
