// Pitch analysis on the high-passed input history: 2x downsampling with a
// low-order whitening filter, a coarse (4x) and a fine (2x) normalised
// cross-correlation search, and removal of period doubling using the previous period.
#pragma once

#include <array>
#include <cstddef>

#include "vad/common.hpp"

namespace velk::vad {

// y = 2x-decimated, smoothed and whitened x (len / 2 values).
void pitch_downsample(const float* x, float* x_lp, std::size_t len);

// Best lag (in 2x-decimated samples x 2) of x_lp within y; len is the
// undecimated frame length, max_pitch the number of candidate lags.
int pitch_search(const float* x_lp, const float* y, std::size_t len, int max_pitch);

// Checks the sub-multiples of *period for a stronger correlation; updates
// *period and returns the pitch gain.
float remove_doubling(const float* x, int max_period, int min_period, int n, int* period, int prev_period,
                      float prev_gain);

// Pitch analysis state carried between frames.
class PitchFinder {
 public:
  // Returns the pitch period of the newest frame of a kPitchBufSize history.
  int find(const float* history);

  int last_period() const { return last_period_; }
  float last_gain() const { return last_gain_; }

 private:
  std::array<float, kPitchBufSize / 2> downsampled_{};
  int last_period_ = 0;
  float last_gain_ = 0.f;
};

}  // namespace velk::vad
