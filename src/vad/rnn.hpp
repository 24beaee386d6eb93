// The voice activity network: an input dense layer (42 -> 24, tanh), a GRU
// (24 -> 24, ReLU candidate) and an output dense layer (24 -> 1, sigmoid).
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
inline constexpr int kVadGruSize = 24;

struct RnnModel {
  DenseLayer input_dense;
  GruLayer vad_gru;
  DenseLayer vad_output;

  // True when the layers have the shapes the detector evaluates
  // (42 -> 24 -> GRU 24 -> 1) and every array has its size.
  bool valid() const;
};

// Size of a model as one blob of int8 values: the arrays in the order input
// dense weights, input dense bias, GRU input weights, GRU recurrent weights,
// GRU bias, output weights, output bias.
inline constexpr std::size_t kModelBlobSize = 1008 + 24 + 1728 + 1728 + 72 + 24 + 1;

// A model read from a blob of kModelBlobSize values (throws
// std::invalid_argument for any other size).
RnnModel model_from_blob(const std::int8_t* data, std::size_t size);

// The compiled-in default model: the network trained in this repository on
// synthetic speech and noise (scripts/train-vad-model). Built once per process.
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

  const std::array<float, kVadGruSize>& vad_gru_state() const { return vad_gru_state_; }
  const RnnModel& model() const { return *model_; }

 private:
  std::shared_ptr<const RnnModel> model_;
  std::array<float, kVadGruSize> vad_gru_state_{};
};

}  // namespace velk::vad
