// Cleaning of samples before they reach an effect's state. The valid range of
// a sample is [-kSampleLimit, kSampleLimit]: twice full scale, room for the
// overshoot that resamplers, decoders and mixing produce in real chains, while
// values that cannot be audio are cut long before they can overflow an
// effect's sums. Replacements:
//   NaN                  -> 0
//   +inf, -inf           -> 0 (an overflowed value carries no amplitude)
//   finite beyond limit  -> clamped to +-kSampleLimit (keeps sign and shape,
//                           e.g. samples scaled as 16-bit integers)
//   subnormal            -> 0 (inaudible; kept apart, it is not an error)
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace velk::audio {

inline constexpr float kSampleLimit = 2.0f;

struct SampleCounts {
  std::uint64_t nan = 0;
  std::uint64_t infinite = 0;
  std::uint64_t out_of_range = 0;
  std::uint64_t subnormal = 0;
  // Calls (blocks, or pushes of application samples) in which at least one
  // NaN, infinite or out-of-range sample was replaced.
  std::uint64_t blocks = 0;

  std::uint64_t bad() const noexcept { return nan + infinite + out_of_range; }
  SampleCounts& operator+=(const SampleCounts& o) noexcept;
  bool operator==(const SampleCounts&) const = default;
};

// {"blocks", "infinite", "nan", "out_of_range", "subnormal"}
nlohmann::json to_json(const SampleCounts& c);

// Replaces every sample outside the valid range in place (rules above) and
// returns what it found ("blocks" is 1 when anything but subnormals was found).
SampleCounts clean_samples(std::span<float> samples) noexcept;

// Whether every sample is a normal or zero value within the valid range.
bool samples_clean(std::span<const float> samples) noexcept;

// Cleaning with running counts, for one entry point (an effect's input, an
// encoder's push). The first time bad samples are replaced, a warning names
// the entry point; later ones are only counted.
class SampleGuard {
 public:
  explicit SampleGuard(std::string where) : where_(std::move(where)) {}

  // Cleans in place; returns true when NaN, infinite or out-of-range samples
  // were replaced.
  bool clean(std::span<float> samples);
  // For read-only input: returns `samples` when clean, else a cleaned copy
  // held in `scratch`.
  std::span<const float> clean(std::span<const float> samples, std::vector<float>& scratch);

  const SampleCounts& counts() const noexcept { return counts_; }
  const std::string& where() const noexcept { return where_; }
  void set_where(std::string where) { where_ = std::move(where); }

 private:
  void account(const SampleCounts& found);

  std::string where_;
  SampleCounts counts_;
  bool warned_ = false;
};

}  // namespace velk::audio
