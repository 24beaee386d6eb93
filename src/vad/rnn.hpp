// The voice activity network: an input dense layer (42 -> 24, tanh), a GRU
// (24 -> G, ReLU candidate) and an output dense layer (G -> 1, sigmoid). The
// reference shapes have G = 24; wider GRUs of the same form (up to
// kMaxGruSize neurons) are accepted as well.
// Weights are int8, scaled by 1/256 when used, stored input-major.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "vad/common.hpp"

namespace velk::vad {

enum class Activation { Tanh, Sigmoid, Relu };

float activate(Activation a, float x);

struct DenseLayer {
  std::vector<std::int8_t> bias;           // nb_neurons
  std::vector<std::int8_t> input_weights;  // nb_inputs * nb_neurons, weight of input j to neuron i at j * N + i
  int nb_inputs = 0;
  int nb_neurons = 0;
  Activation activation = Activation::Tanh;

  // out_i = act((bias_i + sum_j w[j N + i] in_j) / 256)
  void compute(float* output, const float* input) const;
};

struct GruLayer {
  std::vector<std::int8_t> bias;               // 3 * nb_neurons: update, reset, candidate
  std::vector<std::int8_t> input_weights;      // nb_inputs * 3N, at j * 3N + g * N + i
  std::vector<std::int8_t> recurrent_weights;  // N * 3N, at j * 3N + g * N + i
  int nb_inputs = 0;
  int nb_neurons = 0;
  Activation activation = Activation::Relu;  // of the candidate

  // Updates `state` (nb_neurons values) from `input`.
  void compute(float* state, const float* input) const;
};

inline constexpr int kInputDenseSize = 24;
inline constexpr int kReferenceGruSize = 24;  // the reference shapes
inline constexpr int kMaxGruSize = 128;

struct RnnModel {
  DenseLayer input_dense;
  GruLayer vad_gru;
  DenseLayer vad_output;

  int gru_size() const { return vad_gru.nb_neurons; }

  // True when the layers have the shapes the detector evaluates
  // (42 -> 24 -> GRU G -> 1, 1 <= G <= kMaxGruSize) and every array has its size.
  bool valid() const;
};

// Size of a model with a GRU of `gru_size` neurons as one blob of int8 values:
// the arrays in the order input dense weights, input dense bias, GRU input
// weights, GRU recurrent weights, GRU bias, output weights, output bias.
constexpr std::size_t model_blob_size(int gru_size) {
  const std::size_t g = static_cast<std::size_t>(gru_size);
  return 42 * kInputDenseSize + kInputDenseSize + kInputDenseSize * 3 * g + g * 3 * g + 3 * g + g + 1;
}
inline constexpr std::size_t kModelBlobSize = model_blob_size(kReferenceGruSize);

// A model read from a blob; its size gives the GRU width (every width has its
// own size). Throws std::invalid_argument for a size no width has.
RnnModel model_from_blob(const std::int8_t* data, std::size_t size);

// The compiled-in default model: the network trained in this repository
// (scripts/train-vad-model), with the GRU width it was trained with. Built
// once per process.
std::shared_ptr<const RnnModel> default_model();
// The RNNoise reference model, kept selectable for comparison.
std::shared_ptr<const RnnModel> reference_model();

// The model with the GRU hidden state of one detector.
class RnnState {
 public:
  RnnState();  // default model
  explicit RnnState(std::shared_ptr<const RnnModel> model);

  // Runs the three layers on one feature vector; returns the speech probability.
  float compute(const float* features);

  // One value per GRU neuron of the model.
  const std::vector<float>& vad_gru_state() const { return vad_gru_state_; }
  const RnnModel& model() const { return *model_; }

 private:
  std::shared_ptr<const RnnModel> model_;
  std::vector<float> vad_gru_state_;
};

}  // namespace velk::vad
