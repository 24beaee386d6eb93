// Speech probability of 10 ms frames of 48000 Hz mono audio: the frame
// analysis (high-pass, windowed FFT, band energies, pitch, 42 features)
// followed by the recurrent voice activity network.
#pragma once

#include <array>
#include <cstddef>
#include <memory>

#include "vad/common.hpp"
#include "vad/fft.hpp"
#include "vad/pitch.hpp"
#include "vad/rnn.hpp"

namespace velk::vad {

// Band energies with the triangular split between neighbouring bands.
void compute_band_energy(float* band_e, const Complex* x);
void compute_band_corr(float* band_e, const Complex* x, const Complex* p);

class VadState {
 public:
  VadState();  // the compiled-in default model
  static VadState from_model_owned(RnnModel model);
  static VadState with_model(std::shared_ptr<const RnnModel> model);

  // Takes exactly kFrameSize samples in 16-bit range (full scale +-32768) and
  // returns the speech probability in [0, 1]. Other lengths return 0 and
  // leave the state unchanged.
  float process_frame(const float* samples, std::size_t count);
  float process_frame(const std::array<float, kFrameSize>& samples) {
    return process_frame(samples.data(), samples.size());
  }

  // The 42 features of the last frame (zero when it was silent).
  const std::array<float, kNbFeatures>& features() const { return features_; }
  const RnnState& rnn() const { return rnn_; }
  int last_period() const { return pitch_.last_period(); }

  // Frame analysis only, without the network (returns false for a silent
  // frame, whose features are not computed); used by process_frame and by
  // the cost comparison.
  bool compute_features(const float* samples);

 private:
  explicit VadState(std::shared_ptr<const RnnModel> model);

  std::array<float, kPitchBufSize> history_{};
  double hp_mem_[2] = {0.0, 0.0};
  RnnState rnn_;
  PitchFinder pitch_;
  RealFft fft_{kWindowSize};
  std::array<std::array<float, kNbBands>, kCepsMem> cepstral_mem_{};
  std::size_t mem_id_ = 0;

  std::array<float, kNbFeatures> features_{};
  std::array<float, kWindowSize> scratch_{};
  std::array<Complex, kFreqSize> x_{}, p_{};
};

}  // namespace velk::vad
