// Streaming DeepFilterNet3 runner: one 480-sample hop at 48 kHz in, one
// enhanced hop out, with every piece of state (STFT overlap, feature
// normalisation, convolution histories, GRU states, spectrum history) kept
// between hops. The enhanced hop is the input delayed by the STFT overlap and
// the model's lookahead (hop + 2 hops = 1440 samples, 30 ms).
#pragma once

#include "util/result.hpp"
#include "vi/model.hpp"

#include <complex>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace velk::vi {

// Parameters handed to the runner when a model is loaded.
struct RunnerParams {
  float post_filter_beta = 0.02f;   // 0 disables the post-filter
  float atten_lim_db = 100.0f;      // 100 dB or more: no limit
  float min_db_thresh = -10.0f;     // local SNR below: the frame is noise only
  float max_db_erb_thresh = 30.0f;  // above: the frame is clean, left alone
  float max_db_df_thresh = 20.0f;   // above: ERB gains only, no deep filter
};

class Runner {
 public:
  using Complex = std::complex<float>;

  static constexpr std::size_t kHop = 480;
  static constexpr std::size_t kLatencySamples = 3 * kHop;
  // Largest input magnitude accepted (far beyond full scale, well below
  // where the spectrum's energies would overflow).
  static constexpr float kMaxInput = 1e4f;

  // Loads the model from an archive.
  static Result<std::unique_ptr<Runner>, std::string> load(std::span<const std::uint8_t> archive,
                                                            const RunnerParams& params);
  // A runner on an already loaded model, with fresh state.
  Runner(std::shared_ptr<const Model> model, const RunnerParams& params);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // An independent runner sharing this one's networks, with fresh state.
  std::unique_ptr<Runner> clone() const;

  std::size_t hop_size() const noexcept { return static_cast<std::size_t>(model_->params.hop_size); }

  // 100 dB or more: no limit; below 0.01 dB: no reduction at all (warns);
  // otherwise the suppression gain is floored at 10^(-dB/20).
  void set_atten_lim(float db);

  // Clears all state, as a fresh clone.
  Result<bool, std::string> reset();

  // Enhances one hop (hop_size() samples) into `out` (same size; may alias
  // `in`); returns the local SNR estimate of the newest frame in dB. A hop
  // holding NaN, an infinity or a magnitude above kMaxInput is refused with
  // the state untouched; a non-finite result clears the state and fails.
  Result<float, std::string> process(std::span<const float> in, std::span<float> out);

  const Model& model() const noexcept { return *model_; }

 private:
  struct State;
  std::shared_ptr<const Model> model_;
  RunnerParams params_;
  float atten_lim_ = 0.0f;  // mixing weight of the noisy spectrum; 0: no limit
  std::unique_ptr<State> st_;
};

}  // namespace velk::vi
