/*
 * Evaluates the voice activity network and builds its models. DenseLayer and GruLayer compute with
 * int8 weights scaled by 1/256, and RnnModel::valid checks that every array matches its layer's
 * shape. Models come from a flat int8 blob, whose size alone selects the GRU width, or from the
 * two compiled-in array sets, each built once as a shared immutable model. RnnState pairs a
 * validated model with its GRU hidden state, which compute updates in place on every call, so each
 * detector needs its own RnnState while models can be shared.
 */
#include "vad/rnn.hpp"

#include <cassert>
#include <iterator>
#include <stdexcept>

#include "vad/model_data.hpp"

namespace velk::vad {

namespace {
constexpr float kWeightsScale = 1.f / 256.f;
// Largest layer width the compute functions handle (3 x the GRU size).
constexpr int kMaxNeurons = 3 * kMaxGruSize;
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
  // Reached only for a value outside the enumeration, which passes x through unchanged.
  return x;
}

// The sums run input by input over all neurons at once (contiguous weights);
// each neuron still adds its terms in input order.
void DenseLayer::compute(float* output, const float* input) const {
  const int m = nb_inputs, n = nb_neurons;
  // The stack buffer holds kMaxNeurons sums; valid() limits every layer of an accepted model to
  // that width.
  assert(n <= kMaxNeurons);
  float sum[kMaxNeurons];
  for (int i = 0; i < n; ++i) sum[i] = bias[i];
  for (int j = 0; j < m; ++j) {
    const std::int8_t* w = input_weights.data() + j * n;
    const float x = input[j];
    // The int8 weight is promoted to float and the 1/256 scale is applied once at the activation,
    // e.g. a bias of 64 with zero inputs gives act(0.25).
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
    // Recurrent terms for the update and reset gates only; the candidate's recurrent part needs r
    // and is added below.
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
    // The candidate sees the reset-gated previous state r_j * h_j.
    for (int i = 0; i < n; ++i) cand[i] += u[i] * h * rj;
  }
  for (int i = 0; i < n; ++i) {
    const float c = activate(activation, kWeightsScale * cand[i]);
    // State is written only after every candidate is done, since the loops above read the old
    // state; z = 1 keeps the old value.
    state[i] = z[i] * state[i] + (1.f - z[i]) * c;
  }
}

// Checks each vector's length against its declared shape, so compute never indexes past a vector.
bool RnnModel::valid() const {
  auto dense_ok = [](const DenseLayer& l, int in, int out) {
    return l.nb_inputs == in && l.nb_neurons == out && l.bias.size() == static_cast<std::size_t>(out) &&
           l.input_weights.size() == static_cast<std::size_t>(in) * static_cast<std::size_t>(out);
  };
  const auto& g = vad_gru;
  const int n = g.nb_neurons;
  if (n < 1 || n > kMaxGruSize) return false;
  const std::size_t un = static_cast<std::size_t>(n);
  const bool gru_ok = g.nb_inputs == kInputDenseSize && g.bias.size() == 3 * un &&
                      g.input_weights.size() == 3 * un * kInputDenseSize &&
                      g.recurrent_weights.size() == 3 * un * un;
  return dense_ok(input_dense, static_cast<int>(kNbFeatures), kInputDenseSize) && gru_ok &&
         dense_ok(vad_output, n, 1);
}

namespace {

// The compiled-in models' arrays and their sizes for a GRU of g neurons, in blob order.
#define VELK_VAD_REFERENCE_ARRAY(name, size) model_data::name,
#define VELK_VAD_TRAINED_ARRAY(name, size) trained_model_data::name,
#define VELK_VAD_ARRAY_SIZE(name, size) std::size_t(size),
const std::int8_t* const kReferenceArrays[] = {VELK_VAD_MODEL_ARRAYS(VELK_VAD_REFERENCE_ARRAY, 0)};
const std::int8_t* const kTrainedArrays[] = {VELK_VAD_MODEL_ARRAYS(VELK_VAD_TRAINED_ARRAY, 0)};
// Array count comes from the same macro expansion as the lists and the sizes, so the three stay in
// step.
constexpr std::size_t kNbArrays = std::size(kReferenceArrays);

struct ArraySizes {
  std::size_t size[kNbArrays];
};
constexpr ArraySizes array_sizes(int g) { return {{VELK_VAD_MODEL_ARRAYS(VELK_VAD_ARRAY_SIZE, g)}}; }
#undef VELK_VAD_REFERENCE_ARRAY
#undef VELK_VAD_TRAINED_ARRAY
#undef VELK_VAD_ARRAY_SIZE

constexpr std::size_t blob_size(int g) {
  std::size_t n = 0;
  for (std::size_t s : array_sizes(g).size) n += s;
  return n;
}
// Compile-time check that the per-array sizes add up to model_blob_size for the reference and
// widest widths.
static_assert(blob_size(kReferenceGruSize) == kModelBlobSize);
static_assert(blob_size(kMaxGruSize) == model_blob_size(kMaxGruSize));

// The GRU width whose blob has `size` values, or 0.
int gru_size_of_blob(std::size_t size) {
  // model_blob_size grows with g, so at most one width matches; e.g. width 24 gives 1008 + 24 +
  // 1728 + 1728 + 72 + 24 + 1 = 4585.
  for (int g = 1; g <= kMaxGruSize; ++g)
    if (model_blob_size(g) == size) return g;
  return 0;
}

RnnModel model_from_parts(int g, const std::int8_t* const* parts) {
  const ArraySizes sizes = array_sizes(g);
  auto vec = [&](std::size_t k) { return std::vector<std::int8_t>(parts[k], parts[k] + sizes.size[k]); };
  RnnModel m;
  // Blob indices: 0 input dense weights, 1 its bias, 2 GRU input weights, 3 recurrent, 4 GRU bias,
  // 5 output weights, 6 output bias; each layer lists its bias first.
  m.input_dense = {vec(1), vec(0), static_cast<int>(kNbFeatures), kInputDenseSize, Activation::Tanh};
  m.vad_gru = {vec(4), vec(2), vec(3), kInputDenseSize, g, Activation::Relu};
  m.vad_output = {vec(6), vec(5), g, 1, Activation::Sigmoid};
  return m;
}

std::shared_ptr<const RnnModel> compiled_model(int g, const std::int8_t* const (&arrays)[kNbArrays]) {
  // Thrown on the first call that builds the model.
  if (g < 1 || g > kMaxGruSize) throw std::logic_error("compiled-in voice activity model has a bad GRU width");
  return std::make_shared<const RnnModel>(model_from_parts(g, arrays));
}

}  // namespace

RnnModel model_from_blob(const std::int8_t* data, std::size_t size) {
  const int g = gru_size_of_blob(size);
  if (data == nullptr || g == 0) throw std::invalid_argument("voice activity model blob has the wrong size");
  const ArraySizes sizes = array_sizes(g);
  const std::int8_t* parts[kNbArrays];
  // Splits the blob into consecutive pointers in blob order; model_from_parts makes the copies.
  for (std::size_t k = 0; k < kNbArrays; ++k) {
    parts[k] = data;
    data += sizes.size[k];
  }
  return model_from_parts(g, parts);
}

std::shared_ptr<const RnnModel> default_model() {
  // Function-local static: built on the first call, with C++ guaranteeing a single initialisation
  // even under concurrent calls.
  static const std::shared_ptr<const RnnModel> model = compiled_model(trained_model_data::vad_gru_size, kTrainedArrays);
  return model;
}

std::shared_ptr<const RnnModel> reference_model() {
  static const std::shared_ptr<const RnnModel> model = compiled_model(kReferenceGruSize, kReferenceArrays);
  return model;
}

RnnState::RnnState() : RnnState(default_model()) {}

RnnState::RnnState(std::shared_ptr<const RnnModel> model) : model_(std::move(model)) {
  // Rejects a null or misshapen model, so compute can index without further checks.
  if (!model_ || !model_->valid()) throw std::invalid_argument("voice activity model has the wrong shape");
  // Hidden state starts at zero, one value per GRU neuron.
  vad_gru_state_.assign(static_cast<std::size_t>(model_->gru_size()), 0.f);
}

float RnnState::compute(const float* features) {
  float dense_out[kInputDenseSize];
  float vad_out[1];
  model_->input_dense.compute(dense_out, features);
  // The GRU state carries over to the next call.
  model_->vad_gru.compute(vad_gru_state_.data(), dense_out);
  model_->vad_output.compute(vad_out, vad_gru_state_.data());
  return vad_out[0];
}

}  // namespace velk::vad
