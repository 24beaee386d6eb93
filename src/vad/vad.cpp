/*
 * Turns each frame of audio into the 42 features and a speech probability. compute_features
 * high-passes the frame into a rolling history and takes the windowed spectrum of the newest
 * window and of a window one pitch period back. From these it derives band energies, a per-band
 * pitch correlation, log-spectrum cepstra with deltas over a ring of past cepstra, and a spectral
 * variability; process_frame then runs the network. The history, filter memory, pitch state,
 * cepstral ring and GRU state all carry over between frames, so frames must reach one VadState in
 * order.
 */
#include "vad/vad.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velk::vad {

namespace {

// Applies the triangular split to per-bin values f(k).
template <class F>
void band_sum(float* band_e, F&& f) {
  float sum[kNbBands] = {};
  // Bins of band i (edges times 4) are shared linearly with band i+1: bin j of 8 gives 1 - j/8 to
  // band i and j/8 to band i+1.
  for (std::size_t i = 0; i + 1 < kNbBands; ++i) {
    const int band_size = (kBandEdges[i + 1] - kBandEdges[i]) * 4;
    const int start = kBandEdges[i] * 4;
    for (int j = 0; j < band_size; ++j) {
      const float frac = static_cast<float>(j) / band_size;
      const float v = f(start + j);
      sum[i] += (1.f - frac) * v;
      sum[i + 1] += frac * v;
    }
  }
  // The first and last bands receive only one half-triangle each, so they are doubled.
  sum[0] *= 2.f;
  sum[kNbBands - 1] *= 2.f;
  std::copy(sum, sum + kNbBands, band_e);
}

}  // namespace

void compute_band_energy(float* band_e, const Complex* x) {
  band_sum(band_e, [x](int k) { return x[k].real() * x[k].real() + x[k].imag() * x[k].imag(); });
}

void compute_band_corr(float* band_e, const Complex* x, const Complex* p) {
  band_sum(band_e, [x, p](int k) { return x[k].real() * p[k].real() + x[k].imag() * p[k].imag(); });
}

VadState::VadState() : VadState(default_model()) {}

VadState::VadState(std::shared_ptr<const RnnModel> model) : rnn_(std::move(model)) { (void)common(); }

VadState VadState::from_model_owned(RnnModel model) {
  return VadState(std::make_shared<const RnnModel>(std::move(model)));
}

VadState VadState::with_model(std::shared_ptr<const RnnModel> model) { return VadState(std::move(model)); }

bool VadState::compute_features(const float* in) {
  // High-pass biquad, b = (-2, 1), a = (-1.99599, 0.996), kept in double.
  std::memmove(history_.data(), history_.data() + kFrameSize, (kPitchBufSize - kFrameSize) * sizeof(float));
  float* y_out = history_.data() + kPitchBufSize - kFrameSize;
  for (std::size_t i = 0; i < kFrameSize; ++i) {
    const double x = in[i];
    const double y = x + hp_mem_[0];
    // Transposed form: the two memories carry partial sums into the next samples.
    hp_mem_[0] = hp_mem_[1] + (-2.0 * x + 1.99599 * y);
    hp_mem_[1] = x - 0.996 * y;
    y_out[i] = static_cast<float>(y);
  }

  // Spectrum of the last 960 samples.
  constexpr float kScale = 1.f / kWindowSize;
  std::copy(history_.end() - kWindowSize, history_.end(), scratch_.begin());
  apply_window(scratch_.data());
  fft_.forward(scratch_.data(), x_.data());
  for (auto& c : x_) c *= kScale;
  float ex[kNbBands];
  compute_band_energy(ex, x_.data());

  // Pitch, and the spectrum of the input one period back.
  const int period = pitch_.find(history_.data());
  // The window that ends period samples before the newest sample.
  const float* past = history_.data() + kPitchBufSize - kWindowSize - period;
  std::copy(past, past + kWindowSize, scratch_.begin());
  apply_window(scratch_.data());
  fft_.forward(scratch_.data(), p_.data());
  for (auto& c : p_) c *= kScale;
  float ep[kNbBands], exp_[kNbBands], tmp[kNbBands];
  compute_band_energy(ep, p_.data());
  compute_band_corr(exp_, x_.data(), p_.data());
  // Normalised correlation per band; 0.001 keeps the root positive for silent bands.
  for (std::size_t i = 0; i < kNbBands; ++i) exp_[i] = exp_[i] / std::sqrt(0.001f + ex[i] * ep[i]);
  dct(tmp, exp_);

  // Log spectrum with a floor that follows the louder bands.
  float ly[kNbBands];
  float log_max = -2.f, follow = -2.f, e = 0.f;
  for (std::size_t i = 0; i < kNbBands; ++i) {
    ly[i] = std::log10(0.01f + ex[i]);
    // Floors each band at 7 below the loudest band so far and 1.5 below a follower that falls by
    // 1.5 per band.
    ly[i] = std::max(log_max - 7.f, std::max(follow - 1.5f, ly[i]));
    log_max = std::max(log_max, ly[i]);
    follow = std::max(follow - 1.5f, ly[i]);
    e += ex[i];
  }
  // e is the total band energy of the newest window.
  if (e < 0.04f) {
    // No audio: leave the cepstral history and the network untouched.
    features_.fill(0.f);
    return false;
  }

  float* f = features_.data();
  // The pitch-correlation cepstrum goes after the band cepstra and both delta sets.
  for (std::size_t i = 0; i < kNbDeltaCeps; ++i) f[kNbBands + 2 * kNbDeltaCeps + i] = tmp[i];
  f[kNbBands + 2 * kNbDeltaCeps] -= 1.3f;
  f[kNbBands + 2 * kNbDeltaCeps + 1] -= 0.9f;
  // Period feature, e.g. a period of 400 gives 1.0.
  f[kNbBands + 3 * kNbDeltaCeps] = 0.01f * static_cast<float>(period - 300);

  dct(f, ly);
  f[0] -= 12.f;
  f[1] -= 4.f;
  // Ring of kCepsMem cepstra: ceps0 is overwritten at mem_id_, and ceps1 and ceps2 are the two
  // frames before it.
  float* ceps0 = cepstral_mem_[mem_id_].data();
  const float* ceps1 = cepstral_mem_[(mem_id_ + kCepsMem - 1) % kCepsMem].data();
  const float* ceps2 = cepstral_mem_[(mem_id_ + kCepsMem - 2) % kCepsMem].data();
  std::copy(f, f + kNbBands, ceps0);
  mem_id_ = (mem_id_ + 1) % kCepsMem;
  for (std::size_t i = 0; i < kNbDeltaCeps; ++i) {
    // Sum, first and second difference over the last three frames for the first kNbDeltaCeps
    // coefficients.
    f[i] = ceps0[i] + ceps1[i] + ceps2[i];
    f[kNbBands + i] = ceps0[i] - ceps2[i];
    f[kNbBands + kNbDeltaCeps + i] = ceps0[i] - 2.f * ceps1[i] + ceps2[i];
  }

  // Spectral variability: mean distance of each stored cepstrum to its nearest neighbour.
  float spec_variability = 0.f;
  for (std::size_t i = 0; i < kCepsMem; ++i) {
    float min_dist = 1e15f;
    for (std::size_t j = 0; j < kCepsMem; ++j) {
      if (j == i) continue;
      float dist = 0.f;
      for (std::size_t k = 0; k < kNbBands; ++k) {
        const float d = cepstral_mem_[i][k] - cepstral_mem_[j][k];
        dist += d * d;
      }
      min_dist = std::min(min_dist, dist);
    }
    spec_variability += min_dist;
  }
  f[kNbBands + 3 * kNbDeltaCeps + 1] = spec_variability / kCepsMem - 2.1f;
  return true;
}

float VadState::process_frame(const float* samples, std::size_t count) {
  // Null or wrong length returns before any state changes.
  if (samples == nullptr || count != kFrameSize) return 0.f;
  // A silent frame returns 0 without running the network, so the GRU state does not advance.
  if (!compute_features(samples)) return 0.f;
  return rnn_.compute(features_.data());
}

}  // namespace velk::vad
