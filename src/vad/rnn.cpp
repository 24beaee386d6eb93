#include "vad/rnn.hpp"

#include <stdexcept>

#include "vad/model_data.hpp"

namespace velk::vad {

namespace {
constexpr float kWeightsScale = 1.f / 256.f;

template <std::size_t N>
std::vector<std::int8_t> to_vector(const std::int8_t (&a)[N]) {
  return std::vector<std::int8_t>(a, a + N);
}
}  // namespace

float activate(Activation a, float x) {
  switch (a) {
    case Activation::Tanh:
      return tansig_approx(x);
    case Activation::Sigmoid:
      return sigmoid_approx(x);
    case Activation::Relu:
      return relu(x);
  }
  return x;
}

void DenseLayer::compute(float* output, const float* input) const {
  const int m = nb_inputs, n = nb_neurons;
  for (int i = 0; i < n; ++i) {
    float sum = bias[i];
    for (int j = 0; j < m; ++j) sum += input_weights[j * n + i] * input[j];
    output[i] = activate(activation, kWeightsScale * sum);
  }
}

void GruLayer::compute(float* state, const float* input) const {
  const int m = nb_inputs, n = nb_neurons, stride = 3 * n;
  // Sized for the largest layer the detector has; valid() guards the shape.
  float z[kVadGruSize], r[kVadGruSize], h[kVadGruSize];
  for (int i = 0; i < n; ++i) {
    float sum = bias[i];
    for (int j = 0; j < m; ++j) sum += input_weights[j * stride + i] * input[j];
    for (int j = 0; j < n; ++j) sum += recurrent_weights[j * stride + i] * state[j];
    z[i] = sigmoid_approx(kWeightsScale * sum);
  }
  for (int i = 0; i < n; ++i) {
    float sum = bias[n + i];
    for (int j = 0; j < m; ++j) sum += input_weights[n + j * stride + i] * input[j];
    for (int j = 0; j < n; ++j) sum += recurrent_weights[n + j * stride + i] * state[j];
    r[i] = sigmoid_approx(kWeightsScale * sum);
  }
  for (int i = 0; i < n; ++i) {
    float sum = bias[2 * n + i];
    for (int j = 0; j < m; ++j) sum += input_weights[2 * n + j * stride + i] * input[j];
    for (int j = 0; j < n; ++j) sum += recurrent_weights[2 * n + j * stride + i] * state[j] * r[j];
    const float c = activate(activation, kWeightsScale * sum);
    h[i] = z[i] * state[i] + (1.f - z[i]) * c;
  }
  for (int i = 0; i < n; ++i) state[i] = h[i];
}

bool RnnModel::valid() const {
  auto dense_ok = [](const DenseLayer& l, int in, int out) {
    return l.nb_inputs == in && l.nb_neurons == out && l.bias.size() == static_cast<std::size_t>(out) &&
           l.input_weights.size() == static_cast<std::size_t>(in * out);
  };
  const auto& g = vad_gru;
  const bool gru_ok = g.nb_inputs == kInputDenseSize && g.nb_neurons == kVadGruSize &&
                      g.bias.size() == 3u * kVadGruSize &&
                      g.input_weights.size() == 3u * kVadGruSize * kInputDenseSize &&
                      g.recurrent_weights.size() == 3u * kVadGruSize * kVadGruSize;
  return dense_ok(input_dense, static_cast<int>(kNbFeatures), kInputDenseSize) && gru_ok &&
         dense_ok(vad_output, kVadGruSize, 1);
}

std::shared_ptr<const RnnModel> default_model() {
  static const std::shared_ptr<const RnnModel> model = [] {
    namespace d = model_data;
    auto m = std::make_shared<RnnModel>();
    m->input_dense = {to_vector(d::input_dense_bias), to_vector(d::input_dense_weights),
                      static_cast<int>(kNbFeatures), kInputDenseSize, Activation::Tanh};
    m->vad_gru = {to_vector(d::vad_gru_bias), to_vector(d::vad_gru_weights), to_vector(d::vad_gru_recurrent_weights),
                  kInputDenseSize, kVadGruSize, Activation::Relu};
    m->vad_output = {to_vector(d::vad_output_bias), to_vector(d::vad_output_weights), kVadGruSize, 1,
                     Activation::Sigmoid};
    return std::shared_ptr<const RnnModel>(std::move(m));
  }();
  return model;
}

RnnState::RnnState() : RnnState(default_model()) {}

RnnState::RnnState(std::shared_ptr<const RnnModel> model) : model_(std::move(model)) {
  if (!model_ || !model_->valid()) throw std::invalid_argument("voice activity model has the wrong shape");
}

float RnnState::compute(const float* features) {
  float dense_out[kInputDenseSize];
  float vad_out[1];
  model_->input_dense.compute(dense_out, features);
  model_->vad_gru.compute(vad_gru_state_.data(), dense_out);
  model_->vad_output.compute(vad_out, vad_gru_state_.data());
  return vad_out[0];
}

}  // namespace velk::vad
