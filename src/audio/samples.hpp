// Cleaning of samples before they reach an effect's state. The valid range of
// a sample is [-kSampleLimit, kSampleLimit]: twice full scale, room for the
// overshoot that resamplers, decoders and mixing produce in real chains, while
// values that cannot be audio are cut long before they can overflow an
// effect's sums. A sample that is NaN, infinite or beyond the limit is
// corrupt: it is concealed like a lost packet, by the (cleaned) sample one
// period earlier (20 ms, the same position in the previous block) attenuated
// by kConcealGain, so that a corrupt block is replaced by something close to
// the audio around it and a lasting stream of corrupt samples fades to
// silence (-60 dB within 0.4 s). Subnormal values become 0 (inaudible; kept
// apart, they are not an error). Replacing corrupt blocks by silence or by
// clamped full-scale values instead was measured to leave voice isolation
// worse for more than a second (bench/bad_samples.py).
#pragma once

#include "audio/block.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace velk::audio {

inline constexpr float kSampleLimit = 2.0f;
inline constexpr float kConcealGain = 0.7f;  // about -3 dB per period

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

// Whether every sample is 0 or a normal value within the valid range.
bool samples_clean(std::span<const float> samples) noexcept;

// Cleaning with history and running counts, for one entry point (an
// effect's input, an encoder's push). The first time corrupt samples are
// replaced, a warning names the entry point; later ones are only counted.
class SampleGuard {
 public:
  // `period`: samples in 20 ms of the stream (interleaved channels counted).
  SampleGuard(std::string where, std::size_t period);

  // Cleans in place; returns true when corrupt samples were replaced.
  bool clean(std::span<float> samples);
  // For read-only input: returns `samples` when clean, else a cleaned copy
  // held in `scratch`.
  std::span<const float> clean(std::span<const float> samples, std::vector<float>& scratch);

  const SampleCounts& counts() const noexcept { return counts_; }
  const std::string& where() const noexcept { return where_; }
  void set_where(std::string where) { where_ = std::move(where); }

 private:
  // Appends clean samples to the history.
  void remember(std::span<const float> samples);
  // Replaces and counts in place, keeping the history.
  SampleCounts replace(std::span<float> samples);
  void account(const SampleCounts& found);

  std::string where_;
  std::vector<float> history_;  // the last `period` cleaned samples, a ring
  std::size_t pos_ = 0;         // the oldest of them
  SampleCounts counts_;
  bool warned_ = false;
};

// One-off cleaning without history (corrupt samples become 0); returns what
// it found ("blocks" is 1 when anything but subnormals was found).
SampleCounts clean_samples(std::span<float> samples);

}  // namespace velk::audio
