// Constants and process-wide tables of the voice activity network: the analysis
// window, the DCT table and the tanh table of the activation approximation.
#pragma once

#include <array>
#include <cstddef>

namespace velk::vad {

inline constexpr std::size_t kFrameSize = 480;     // 10 ms at 48000 Hz
inline constexpr std::size_t kWindowSize = 960;    // analysis window and FFT size
inline constexpr std::size_t kFreqSize = 481;      // bins of the real FFT
inline constexpr std::size_t kNbBands = 22;
inline constexpr std::size_t kNbFeatures = 42;
inline constexpr std::size_t kNbDeltaCeps = 6;
inline constexpr std::size_t kCepsMem = 8;
inline constexpr int kPitchMinPeriod = 60;
inline constexpr int kPitchMaxPeriod = 768;
inline constexpr std::size_t kPitchFrameSize = 960;
inline constexpr std::size_t kPitchBufSize = kPitchMaxPeriod + kPitchFrameSize;  // 1728

// Band edges in units of 4 FFT bins (200 Hz).
inline constexpr std::array<int, kNbBands> kBandEdges = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 12,
                                                         14, 16, 20, 24, 28, 34, 40, 48, 60, 78, 100};

struct CommonTables {
  std::array<float, kFrameSize> half_window;       // first half; the second half mirrors it
  std::array<float, kNbBands * kNbBands> dct;       // dct[i * 22 + j] = c(i, j)
  std::array<float, 201> tanh;                      // tanh(0.04 i)
};

// Built on first use, once per process (thread-safe), never freed.
const CommonTables& common();

// tanh approximation: table lookup with a first-order correction; exactly +-1
// for |x| >= 8 (and for NaN, which fails the comparisons).
float tansig_approx(float x);
float sigmoid_approx(float x);
inline float relu(float x) { return x < 0.f ? 0.f : x; }

// Multiplies a 960-sample buffer by the power-complementary window.
void apply_window(float* x);

// out[i] = sqrt(2/22) * sum_j in[j] * c(j, i)
void dct(float* out, const float* in);

}  // namespace velk::vad
