#include "vad/rnn.hpp"

#include <cassert>
#include <iterator>
#include <stdexcept>

#include "vad/model_data.hpp"

namespace velk::vad {

namespace {
constexpr float kWeightsScale = 1.f / 256.f;
// Largest layer width the compute functions handle (3 x the GRU size).
constexpr int kMaxNeurons = 3 * kVadGruSize;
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

// The sums run input by input over all neurons at once (contiguous weights);
// each neuron still adds its terms in input order.
void DenseLayer::compute(float* output, const float* input) const {
  const int m = nb_inputs, n = nb_neurons;
  assert(n <= kMaxNeurons);
  float sum[kMaxNeurons];
  for (int i = 0; i < n; ++i) sum[i] = bias[i];
  for (int j = 0; j < m; ++j) {
    const std::int8_t* w = input_weights.data() + j * n;
    const float x = input[j];
    for (int i = 0; i < n; ++i) sum[i] += w[i] * x;
  }
  for (int i = 0; i < n; ++i) output[i] = activate(activation, kWeightsScale * sum[i]);
}

void GruLayer::compute(float* state, const float* input) const {
  const int m = nb_inputs, n = nb_neurons, stride = 3 * n;
  assert(stride <= kMaxNeurons);
  // sum[g * n + i]: gate g (update, reset, candidate) of neuron i.
  float sum[kMaxNeurons], z[kMaxNeurons], r[kMaxNeurons];
  for (int c = 0; c < stride; ++c) sum[c] = bias[c];
  for (int j = 0; j < m; ++j) {
    const std::int8_t* w = input_weights.data() + j * stride;
    const float x = input[j];
    for (int c = 0; c < stride; ++c) sum[c] += w[c] * x;
  }
  for (int j = 0; j < n; ++j) {
    const std::int8_t* u = recurrent_weights.data() + j * stride;
    const float h = state[j];
    for (int c = 0; c < 2 * n; ++c) sum[c] += u[c] * h;
  }
  for (int i = 0; i < n; ++i) {
    z[i] = sigmoid_approx(kWeightsScale * sum[i]);
    r[i] = sigmoid_approx(kWeightsScale * sum[n + i]);
  }
  float* cand = sum + 2 * n;
  for (int j = 0; j < n; ++j) {
    const std::int8_t* u = recurrent_weights.data() + j * stride + 2 * n;
    const float h = state[j], rj = r[j];
    for (int i = 0; i < n; ++i) cand[i] += u[i] * h * rj;
  }
  for (int i = 0; i < n; ++i) {
    const float c = activate(activation, kWeightsScale * cand[i]);
    state[i] = z[i] * state[i] + (1.f - z[i]) * c;
  }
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

namespace {

RnnModel model_from_parts(const std::int8_t* input_dense_weights, const std::int8_t* input_dense_bias,
                          const std::int8_t* vad_gru_weights, const std::int8_t* vad_gru_recurrent_weights,
                          const std::int8_t* vad_gru_bias, const std::int8_t* vad_output_weights,
                          const std::int8_t* vad_output_bias) {
  constexpr std::size_t kIn = kNbFeatures, kDense = kInputDenseSize, kGru = kVadGruSize;
  auto vec = [](const std::int8_t* p, std::size_t n) { return std::vector<std::int8_t>(p, p + n); };
  RnnModel m;
  m.input_dense = {vec(input_dense_bias, kDense), vec(input_dense_weights, kIn * kDense), static_cast<int>(kIn),
                   kInputDenseSize, Activation::Tanh};
  m.vad_gru = {vec(vad_gru_bias, 3 * kGru), vec(vad_gru_weights, kDense * 3 * kGru),
               vec(vad_gru_recurrent_weights, kGru * 3 * kGru), kInputDenseSize, kVadGruSize, Activation::Relu};
  m.vad_output = {vec(vad_output_bias, 1), vec(vad_output_weights, kGru), kVadGruSize, 1, Activation::Sigmoid};
  return m;
}

// The compiled-in models' arrays and their sizes, in blob order.
#define VELK_VAD_REFERENCE_ARRAY(name, size) model_data::name,
#define VELK_VAD_TRAINED_ARRAY(name, size) trained_model_data::name,
#define VELK_VAD_ARRAY_SIZE(name, size) size,
constexpr const std::int8_t* kReferenceArrays[] = {VELK_VAD_MODEL_ARRAYS(VELK_VAD_REFERENCE_ARRAY)};
constexpr const std::int8_t* kTrainedArrays[] = {VELK_VAD_MODEL_ARRAYS(VELK_VAD_TRAINED_ARRAY)};
constexpr std::size_t kArraySizes[] = {VELK_VAD_MODEL_ARRAYS(VELK_VAD_ARRAY_SIZE)};
#undef VELK_VAD_REFERENCE_ARRAY
#undef VELK_VAD_TRAINED_ARRAY
#undef VELK_VAD_ARRAY_SIZE
constexpr std::size_t kNbArrays = std::size(kArraySizes);

constexpr std::size_t blob_size() {
  std::size_t n = 0;
  for (std::size_t s : kArraySizes) n += s;
  return n;
}
static_assert(blob_size() == kModelBlobSize);

std::shared_ptr<const RnnModel> compiled_model(const std::int8_t* const (&arrays)[kNbArrays]) {
  std::vector<std::int8_t> blob;
  blob.reserve(kModelBlobSize);
  for (std::size_t k = 0; k < kNbArrays; ++k) blob.insert(blob.end(), arrays[k], arrays[k] + kArraySizes[k]);
  return std::make_shared<const RnnModel>(model_from_blob(blob.data(), blob.size()));
}

}  // namespace

RnnModel model_from_blob(const std::int8_t* data, std::size_t size) {
  if (data == nullptr || size != kModelBlobSize)
    throw std::invalid_argument("voice activity model blob has the wrong size");
  const std::int8_t* parts[kNbArrays];
  for (std::size_t k = 0; k < kNbArrays; ++k) {
    parts[k] = data;
    data += kArraySizes[k];
  }
  return model_from_parts(parts[0], parts[1], parts[2], parts[3], parts[4], parts[5], parts[6]);
}

std::shared_ptr<const RnnModel> default_model() {
  static const std::shared_ptr<const RnnModel> model = compiled_model(kTrainedArrays);
  return model;
}

std::shared_ptr<const RnnModel> reference_model() {
  static const std::shared_ptr<const RnnModel> model = compiled_model(kReferenceArrays);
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
