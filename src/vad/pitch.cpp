/*
 * Estimates the pitch period of the newest frame from a history buffer in three stages.
 * pitch_downsample halves the rate with a smoothing average and then whitens the result with a
 * five-tap filter built from a fourth-order LPC fit. pitch_search correlates the frame against the
 * past at 4x decimation, then refines around its two best lags at 2x. remove_doubling tests
 * sub-multiples of that period for a comparable correlation and returns a gain. PitchFinder::find
 * chains the three on its own buffer and keeps the last period and gain, which the next call feeds
 * back in, so calls must come in frame order.
 */
#include "vad/pitch.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <array>
#include <cassert>

namespace velk::vad {

namespace {

// Plain dot product of n values; n <= 0 gives 0.
float inner_prod(const float* x, const float* y, int n) {
  float sum = 0.f;
  for (int i = 0; i < n; ++i) sum += x[i] * y[i];
  return sum;
}

// Computes x·y1 and x·y2 in one pass over x, for the two lags remove_doubling compares against the
// same segment.
void dual_inner_prod(const float* x, const float* y1, const float* y2, int n, float* xy1, float* xy2) {
  float a = 0.f, b = 0.f;
  for (int i = 0; i < n; ++i) {
    a += x[i] * y1[i];
    b += x[i] * y2[i];
  }
  *xy1 = a;
  *xy2 = b;
}

// xcorr[i] = sum_{j < len} x[j] * y[i + j] for i < max_pitch; four lags at a
// time so that the four sums run as independent chains.
void pitch_xcorr(const float* x, const float* y, float* xcorr, int len, int max_pitch) {
  int i = 0;
  // Each block of eight lags reuses x[j] for all eight sums; y must hold len + max_pitch - 1
  // values.
  for (; i + 7 < max_pitch; i += 8) {
    float s[8] = {};
    const float* yi = y + i;
    for (int j = 0; j < len; ++j) {
      const float xj = x[j];
      for (int k = 0; k < 8; ++k) s[k] += xj * yi[j + k];
    }
    for (int k = 0; k < 8; ++k) xcorr[i + k] = s[k];
  }
  // Lags left over when max_pitch is not a multiple of eight: e.g. max_pitch 10 does lags 0..7 in
  // the block and 8 and 9 here.
  for (; i < max_pitch; ++i) xcorr[i] = inner_prod(x, y + i, len);
}

// ac[k] = sum_{i=k}^{n-1} x[i] * x[i-k] for k = 0..4, the five sums side by side.
void autocorr4(const float* x, float* ac, int n) {
  float a[5] = {};
  // The first four samples have fewer than four predecessors, so lag k is only added once i >= k;
  // this keeps x[i - k] in range even for n < 5.
  for (int i = 0; i < 4 && i < n; ++i)
    for (int k = 0; k <= i; ++k) a[k] += x[i] * x[i - k];
  for (int i = 4; i < n; ++i)
    for (int k = 0; k < 5; ++k) a[k] += x[i] * x[i - k];
  std::copy(a, a + 5, ac);
}

// Levinson-Durbin recursion for p coefficients.
void lpc_from_autocorr(float* lpc, const float* ac, int p) {
  float error = ac[0];
  std::fill(lpc, lpc + p, 0.f);
  // A silent signal gives an all-zero predictor and avoids dividing by a zero error.
  if (ac[0] == 0.f) return;
  for (int i = 0; i < p; ++i) {
    float rr = 0.f;
    for (int j = 0; j < i; ++j) rr += lpc[j] * ac[i - j];
    rr += ac[i + 1];
    // Reflection coefficient of order i+1 from the residual correlation; the early exit below
    // keeps error away from zero for the next division.
    const float r = -rr / error;
    lpc[i] = r;
    // Updates earlier coefficients in pairs (j, i-1-j), reading both old values before writing
    // either, so the update can be done in place.
    for (int j = 0; j < (i + 1) >> 1; ++j) {
      const float tmp1 = lpc[j];
      const float tmp2 = lpc[i - 1 - j];
      lpc[j] = tmp1 + r * tmp2;
      lpc[i - 1 - j] = tmp2 + r * tmp1;
    }
    // The prediction error shrinks by the factor 1 - r*r at each order.
    error = error - r * r * error;
    if (error < 0.001f * ac[0]) break;  // 30 dB of prediction gain is enough
  }
}

// In-place FIR: x[i] += sum of num[k] * x[i-1-k] over the unfiltered inputs, which mem0..mem4 hold
// because x is overwritten; samples before x[0] count as zero.
void fir5(float* x, const float* num, int n) {
  float mem0 = 0.f, mem1 = 0.f, mem2 = 0.f, mem3 = 0.f, mem4 = 0.f;
  for (int i = 0; i < n; ++i) {
    const float xi = x[i];
    float sum = xi;
    sum += num[0] * mem0;
    sum += num[1] * mem1;
    sum += num[2] * mem2;
    sum += num[3] * mem3;
    sum += num[4] * mem4;
    mem4 = mem3;
    mem3 = mem2;
    mem2 = mem1;
    mem1 = mem0;
    mem0 = xi;
    x[i] = sum;
  }
}

// Keeps the two lags with the largest xcorr^2 / energy of the matching y window, comparing
// fractions by cross-multiplying instead of dividing; only positive correlations qualify.
void find_best_pitch(const float* xcorr, const float* y, int len, int max_pitch, int* best_pitch) {
  // Energy of y[i..i+len-1], offset by 1 so the denominator is never zero.
  float syy = 1.f;
  float best_num[2] = {-1.f, -1.f};
  float best_den[2] = {0.f, 0.f};
  // If no lag has a positive correlation the result stays 0 and 1.
  best_pitch[0] = 0;
  best_pitch[1] = 1;
  for (int j = 0; j < len; ++j) syy += y[j] * y[j];
  for (int i = 0; i < max_pitch; ++i) {
    if (xcorr[i] > 0.f) {
      const float num = xcorr[i] * xcorr[i];
      if (num * best_den[1] > best_num[1] * syy) {
        if (num * best_den[0] > best_num[0] * syy) {
          best_num[1] = best_num[0];
          best_den[1] = best_den[0];
          best_pitch[1] = best_pitch[0];
          best_num[0] = num;
          best_den[0] = syy;
          best_pitch[0] = i;
        } else {
          best_num[1] = num;
          best_den[1] = syy;
          best_pitch[1] = i;
        }
      }
    }
    // Slides the energy window by one sample, so y must hold len + max_pitch values.
    syy += y[i + len] * y[i + len] - y[i] * y[i];
    // Clamped at 1 so rounding in the running sum cannot drive it to zero or below.
    syy = std::max(1.f, syy);
  }
}

// Normalised correlation; the added 1 keeps the root positive when either energy is zero.
float pitch_gain(float xy, float xx, float yy) { return xy / std::sqrt(1.f + xx * yy); }

// Indexed by the divisor k in remove_doubling to pick the second lag checked with t0/k.
constexpr int kSecondCheck[16] = {0, 0, 3, 2, 3, 2, 5, 2, 3, 2, 3, 2, 5, 2, 3, 2};

}  // namespace

// x holds len samples and x_lp receives len/2.
void pitch_downsample(const float* x, float* x_lp, std::size_t len) {
  const int half = static_cast<int>(len >> 1);
  // A [1 2 1]/4 smoothing followed by keeping every second sample, e.g. x_lp[1] = 0.25 x[1] + 0.5
  // x[2] + 0.25 x[3].
  for (int i = 1; i < half; ++i) x_lp[i] = 0.5f * (0.5f * (x[2 * i - 1] + x[2 * i + 1]) + x[2 * i]);
  // The first output has no left neighbour, which is taken as zero.
  x_lp[0] = 0.5f * (0.5f * x[1] + x[0]);

  float ac[5];
  autocorr4(x_lp, ac, half);
  ac[0] *= 1.0001f;  // noise floor at -40 dB
  for (int i = 1; i <= 4; ++i) ac[i] -= ac[i] * (0.008f * i) * (0.008f * i);  // lag window

  float lpc[4];
  lpc_from_autocorr(lpc, ac, 4);
  float tmp = 1.f;
  // Coefficient i is scaled by 0.9^(i+1), pulling the predictor's poles inward.
  for (int i = 0; i < 4; ++i) {
    tmp *= 0.9f;
    lpc[i] *= tmp;
  }
  // Whitening filter with an added zero at 0.8.
  const float c1 = 0.8f;
  // Product of the predictor 1 + sum lpc[i] z^-(i+1) with 1 + 0.8 z^-1, which gives the five taps
  // fir5 adds.
  const float lpc2[5] = {lpc[0] + 0.8f, lpc[1] + c1 * lpc[0], lpc[2] + c1 * lpc[1], lpc[3] + c1 * lpc[2],
                         c1 * lpc[3]};
  fir5(x_lp, lpc2, half);
}

// x_lp is the frame at 2x decimation and y the search area; the return value is twice the best 2x
// lag, less the interpolation offset.
int pitch_search(const float* x_lp, const float* y, std::size_t len, int max_pitch) {
  const int n = static_cast<int>(len);
  const int lag = n + max_pitch;
  // Sized for the analysis of kPitchBufSize samples; no allocation per frame.
  std::array<float, kPitchFrameSize / 4> x_lp4{};
  std::array<float, (kPitchFrameSize + kPitchMaxPeriod) / 4> y_lp4{};
  std::array<float, kPitchMaxPeriod / 2> xcorr{};
  assert(n <= static_cast<int>(kPitchFrameSize) && max_pitch <= kPitchMaxPeriod);
  int best_pitch[2] = {0, 0};

  // Coarse search at 4x decimation.
  for (int j = 0; j < n >> 2; ++j) x_lp4[j] = x_lp[2 * j];
  for (int j = 0; j < lag >> 2; ++j) y_lp4[j] = y[2 * j];
  // Lags are in 4x samples here, so there are max_pitch/4 candidates.
  pitch_xcorr(x_lp4.data(), y_lp4.data(), xcorr.data(), n >> 2, max_pitch >> 2);
  find_best_pitch(xcorr.data(), y_lp4.data(), n >> 2, max_pitch >> 2, best_pitch);

  // Fine search at 2x decimation around the two coarse candidates.
  for (int i = 0; i < max_pitch >> 1; ++i) {
    xcorr[i] = 0.f;
    // Only lags within two of either coarse peak (doubled to 2x units) are correlated; the rest
    // stay 0, which find_best_pitch never picks.
    if (std::abs(i - 2 * best_pitch[0]) > 2 && std::abs(i - 2 * best_pitch[1]) > 2) continue;
    xcorr[i] = std::max(-1.f, inner_prod(x_lp, y + i, n >> 1));
  }
  find_best_pitch(xcorr.data(), y, n >> 1, max_pitch >> 1, best_pitch);

  // Pseudo-interpolation of the peak.
  int offset = 0;
  // Interpolation needs a neighbour on each side of the peak.
  if (best_pitch[0] > 0 && best_pitch[0] < (max_pitch >> 1) - 1) {
    const float a = xcorr[best_pitch[0] - 1];
    const float b = xcorr[best_pitch[0]];
    const float c = xcorr[best_pitch[0] + 1];
    // E.g. a = 0, b = 1, c = 0.8: 0.8 > 0.7 gives offset 1, so the result is 2 * best - 1.
    if ((c - a) > 0.7f * (b - a))
      offset = 1;
    else if ((a - c) > 0.7f * (b - c))
      offset = -1;
  }
  return 2 * best_pitch[0] - offset;
}

// Works at half the given rate: periods and n are halved and x is moved max_period samples in, so
// x[-i] reaches back up to max_period.
float remove_doubling(const float* x, int max_period, int min_period, int n, int* period, int prev_period,
                      float prev_gain) {
  const int min_period0 = min_period;
  max_period /= 2;
  min_period /= 2;
  *period /= 2;
  prev_period /= 2;
  n /= 2;
  x += max_period;
  // Keeps t0 inside the yy_lookup range.
  if (*period >= max_period) *period = max_period - 1;

  int t = *period;
  const int t0 = *period;
  std::array<float, kPitchMaxPeriod / 2 + 1> yy_lookup;
  assert(max_period <= kPitchMaxPeriod / 2);
  float xx, xy;
  dual_inner_prod(x, x, x - t0, n, &xx, &xy);
  yy_lookup[0] = xx;
  float yy = xx;
  // yy_lookup[i] is the energy of the window i samples back, slid one sample at a time from the
  // frame energy and clamped at 0 against rounding.
  for (int i = 1; i <= max_period; ++i) {
    yy = yy + x[-i] * x[-i] - x[n - i] * x[n - i];
    yy_lookup[i] = std::max(0.f, yy);
  }
  yy = yy_lookup[t0];
  float best_xy = xy;
  float best_yy = yy;
  const float g0 = pitch_gain(xy, xx, yy);
  float g = g0;

  // Look for a strong correlation at t0 / k.
  for (int k = 2; k <= 15; ++k) {
    // Rounded t0/k, e.g. t0 = 100, k = 3 gives (200 + 3) / 6 = 33.
    const int t1 = (2 * t0 + k) / (2 * k);
    // t1 only shrinks as k grows, so the first one below the minimum ends the search.
    if (t1 < min_period) break;
    int t1b;
    if (k == 2)
      t1b = (t1 + t0 > max_period) ? t0 : t0 + t1;
    else
      t1b = (2 * kSecondCheck[k] * t0 + k) / (2 * k);
    float xy2;
    dual_inner_prod(x, x - t1, x - t1b, n, &xy, &xy2);
    // Averages the correlations at both lags, so a candidate has to match at each to pass.
    xy = 0.5f * (xy + xy2);
    yy = 0.5f * (yy_lookup[t1] + yy_lookup[t1b]);
    const float g1 = pitch_gain(xy, xx, yy);
    float cont;
    // Continuity: a candidate within one of the previous period lowers its threshold by the
    // previous gain, and within two by half of it only when 5k² < t0.
    if (std::abs(t1 - prev_period) <= 1)
      cont = prev_gain;
    else if (std::abs(t1 - prev_period) <= 2 && 5 * k * k < t0)
      cont = 0.5f * prev_gain;
    else
      cont = 0.f;
    float thresh = std::max(0.3f, 0.7f * g0 - cont);
    // Bias against very short periods, where short-term correlation fakes a pitch.
    if (t1 < 3 * min_period) thresh = std::max(0.4f, 0.85f * g0 - cont);
    // A later k that passes replaces an earlier one, so the shortest passing sub-multiple wins.
    if (g1 > thresh) {
      best_xy = xy;
      best_yy = yy;
      t = t1;
      g = g1;
    }
  }
  best_xy = std::max(0.f, best_xy);
  // Gain as correlation over energy, 1 once the correlation reaches the energy; the +1 keeps the
  // divisor positive.
  float pg = (best_yy <= best_xy) ? 1.f : best_xy / (best_yy + 1.f);

  float xcorr[3];
  // Correlations at t-1, t and t+1 for the one-sample refinement.
  for (int k = 0; k < 3; ++k) xcorr[k] = inner_prod(x, x - (t + k - 1), n);
  int offset = 0;
  if ((xcorr[2] - xcorr[0]) > 0.7f * (xcorr[1] - xcorr[0]))
    offset = 1;
  else if ((xcorr[0] - xcorr[2]) > 0.7f * (xcorr[1] - xcorr[2]))
    offset = -1;
  if (pg > g) pg = g;
  *period = 2 * t + offset;
  if (*period < min_period0) *period = min_period0;
  return pg;
}

// history holds kPitchBufSize samples; the downsampled copy lives in downsampled_ and is reused
// each frame.
int PitchFinder::find(const float* history) {
  float* lp = downsampled_.data();
  pitch_downsample(history, lp, kPitchBufSize);
  // The frame is the part of lp after kPitchMaxPeriod/2 values, and the lag found counts from the
  // start of lp, so subtracting it from kPitchMaxPeriod turns it into a distance back from the
  // frame.
  int index = pitch_search(lp + (kPitchMaxPeriod >> 1), lp, kPitchFrameSize,
                           kPitchMaxPeriod - 3 * kPitchMinPeriod);
  index = kPitchMaxPeriod - index;
  // The previous period and gain feed the continuity check, and the returned gain replaces
  // last_gain_.
  last_gain_ = remove_doubling(lp, kPitchMaxPeriod, kPitchMinPeriod, static_cast<int>(kPitchFrameSize), &index,
                               last_period_, last_gain_);
  last_period_ = index;
  return index;
}

}  // namespace velk::vad
