#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <thread>
#include <vector>

#include "vad/common.hpp"
#include "vad/fft.hpp"
#include "vad/rnn.hpp"
#include "vad/vad.hpp"

namespace velk::vad {
namespace {

const double kPi = std::acos(-1.0);

std::vector<std::complex<double>> naive_dft(const std::vector<std::complex<double>>& x) {
  const std::size_t n = x.size();
  std::vector<std::complex<double>> out(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::complex<double> acc = 0;
    for (std::size_t t = 0; t < n; ++t) acc += x[t] * std::polar(1.0, -2.0 * kPi * double(k * t % n) / double(n));
    out[k] = acc;
  }
  return out;
}

// Voiced-speech-like test signal: a pulse train at f0 through two resonances.
std::vector<float> vowel(double f0, std::size_t samples, double amplitude) {
  std::vector<float> out(samples);
  double phase = 0, y1 = 0, y2 = 0, z1 = 0, z2 = 0;
  auto coeffs = [](double f, double bw) {
    const double r = std::exp(-kPi * bw / 48000.0);
    return std::pair{2 * r * std::cos(2 * kPi * f / 48000.0), -r * r};
  };
  const auto [a1, a2] = coeffs(700, 80);
  const auto [b1, b2] = coeffs(1200, 100);
  for (std::size_t i = 0; i < samples; ++i) {
    phase += f0 / 48000.0;
    double pulse = 0;
    if (phase >= 1) {
      phase -= 1;
      pulse = 1;
    }
    const double y = pulse + a1 * y1 + a2 * y2;
    y2 = y1;
    y1 = y;
    const double z = y + b1 * z1 + b2 * z2;
    z2 = z1;
    z1 = z;
    out[i] = static_cast<float>(z);
  }
  double peak = 0;
  for (float v : out) peak = std::max(peak, std::abs(double(v)));
  for (float& v : out) v = static_cast<float>(v / peak * amplitude);
  return out;
}

TEST(VadActivation, TanhApproximationBoundsAndAccuracy) {
  EXPECT_EQ(tansig_approx(0.f), 0.f);
  for (float x : {8.f, 8.0001f, 20.f, 1e30f, INFINITY}) {
    EXPECT_EQ(tansig_approx(x), 1.f) << x;
    EXPECT_EQ(tansig_approx(-x), -1.f) << x;
  }
  EXPECT_EQ(tansig_approx(NAN), 1.f);  // NaN fails both range tests
  double worst = 0;
  for (float x = -7.999f; x < 8.f; x += 0.0013f) {
    worst = std::max(worst, std::abs(double(tansig_approx(x)) - std::tanh(double(x))));
    EXPECT_EQ(tansig_approx(-x), -tansig_approx(x));
  }
  EXPECT_LT(worst, 1e-4);
  EXPECT_EQ(sigmoid_approx(0.f), 0.5f);
  EXPECT_EQ(sigmoid_approx(16.f), 1.f);
  EXPECT_EQ(sigmoid_approx(-16.f), 0.f);
  EXPECT_NEAR(sigmoid_approx(1.f), 1.0 / (1.0 + std::exp(-1.0)), 1e-4);
}

TEST(VadTables, BuiltOncePerProcessAcrossThreads) {
  std::vector<const CommonTables*> seen(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = &common(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  const auto& t = common();
  // Power-complementary window: w(i)^2 + w(479 - i)^2 = 1.
  for (std::size_t i = 0; i < kFrameSize; ++i)
    EXPECT_NEAR(t.half_window[i] * t.half_window[i] + t.half_window[kFrameSize - 1 - i] * t.half_window[kFrameSize - 1 - i],
                1.0, 1e-6);
  EXPECT_NEAR(t.dct[5 * kNbBands + 0], std::sqrt(0.5), 1e-7);
  EXPECT_NEAR(t.dct[3 * kNbBands + 7], std::cos(3.5 * 7 * kPi / 22), 1e-7);
}

TEST(VadFft, ComplexMatchesNaiveDft) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1, 1);
  for (std::size_t n : {2u, 3u, 5u, 12u, 60u, 480u, 960u}) {
    ComplexFft fft(n);
    std::vector<Complex> in(n), out(n);
    std::vector<std::complex<double>> ref_in(n);
    for (std::size_t i = 0; i < n; ++i) {
      in[i] = Complex(u(rng), u(rng));
      ref_in[i] = in[i];
    }
    fft.forward(in.data(), out.data());
    const auto ref = naive_dft(ref_in);
    for (std::size_t k = 0; k < n; ++k) EXPECT_LT(std::abs(std::complex<double>(out[k]) - ref[k]), 1e-4 * std::sqrt(n)) << n << " " << k;
  }
  EXPECT_THROW(ComplexFft(7), std::invalid_argument);
}

TEST(VadFft, RealMatchesNaiveDft) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-1, 1);
  RealFft fft(kWindowSize);
  std::vector<float> in(kWindowSize);
  std::vector<std::complex<double>> ref_in(kWindowSize);
  for (std::size_t i = 0; i < kWindowSize; ++i) ref_in[i] = in[i] = u(rng);
  std::vector<Complex> out(kFreqSize);
  fft.forward(in.data(), out.data());
  const auto ref = naive_dft(ref_in);
  double worst = 0;
  for (std::size_t k = 0; k < kFreqSize; ++k) worst = std::max(worst, std::abs(std::complex<double>(out[k]) - ref[k]));
  EXPECT_LT(worst, 2e-3);
  EXPECT_NEAR(out[0].imag(), 0, 1e-6);
  EXPECT_NEAR(out[480].imag(), 0, 1e-3);
}

TEST(VadFeatures, BandEnergySplitsBinsBetweenNeighbours) {
  std::vector<Complex> x(kFreqSize, Complex(0, 0));
  x[4 * 8] = Complex(1, 0);   // first bin of band 8: all of it to band 8
  x[4 * 8 + 4] = Complex(0, 2);  // halfway between band 8 (edge 8) and band 9 (edge 10): 4 each
  float e[kNbBands];
  compute_band_energy(e, x.data());
  EXPECT_FLOAT_EQ(e[8], 1.f + 2.f);
  EXPECT_FLOAT_EQ(e[9], 2.f);
  float sum = 0;
  for (float v : e) sum += v;
  EXPECT_FLOAT_EQ(sum, 5.f);
}

TEST(VadState, FramesOfZerosReturnZeroAndKeepTheNetworkState) {
  VadState vad;
  std::array<float, kFrameSize> zeros{};
  EXPECT_EQ(vad.process_frame(zeros), 0.f);
  for (float h : vad.rnn().vad_gru_state()) EXPECT_EQ(h, 0.f);

  const auto v = vowel(150, 40 * kFrameSize, 8000);
  for (std::size_t f = 0; f < 40; ++f) {
    const float p = vad.process_frame(v.data() + f * kFrameSize, kFrameSize);
    EXPECT_GE(p, 0.f);
    EXPECT_LE(p, 1.f);
  }
  const auto before = vad.rnn().vad_gru_state();
  bool any = false;
  for (float h : before) any = any || h != 0.f;
  EXPECT_TRUE(any);
  // The high-passed history still rings for a few frames; after that zeros are silent.
  for (int i = 0; i < 8; ++i) vad.process_frame(zeros);
  const auto settled = vad.rnn().vad_gru_state();
  EXPECT_EQ(vad.process_frame(zeros), 0.f);
  EXPECT_EQ(vad.rnn().vad_gru_state(), settled);
  for (float f : vad.features()) EXPECT_EQ(f, 0.f);
}

TEST(VadState, WrongFrameLengthIsIgnored) {
  VadState vad;
  const auto v = vowel(150, kFrameSize, 8000);
  EXPECT_EQ(vad.process_frame(v.data(), kFrameSize - 1), 0.f);
  EXPECT_EQ(vad.process_frame(nullptr, kFrameSize), 0.f);
  for (float h : vad.rnn().vad_gru_state()) EXPECT_EQ(h, 0.f);
}

TEST(VadState, PitchFeatureFollowsTheFundamental) {
  for (double f0 : {100.0, 150.0, 240.0}) {
    VadState vad;
    const auto v = vowel(f0, 30 * kFrameSize, 10000);
    for (std::size_t f = 0; f < 30; ++f) vad.process_frame(v.data() + f * kFrameSize, kFrameSize);
    const double period = 48000.0 / f0;
    EXPECT_NEAR(vad.last_period(), period, 3) << f0;
    EXPECT_NEAR(vad.features()[40], 0.01 * (vad.last_period() - 300), 1e-6);
    // A steady periodic signal correlates with itself one period back.
    EXPECT_GT(vad.features()[34] + 1.3f, 1.f) << f0;
  }
}

TEST(VadState, FeaturesOfASteadyToneAreFinite) {
  VadState vad;
  std::vector<float> tone(20 * kFrameSize);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = float(1000 * std::sin(2 * kPi * 1000 * i / 48000.0));
  for (std::size_t f = 0; f < 20; ++f) vad.process_frame(tone.data() + f * kFrameSize, kFrameSize);
  for (float f : vad.features()) EXPECT_TRUE(std::isfinite(f));
  // Cepstral deltas of a steady signal vanish once the history is full.
  for (std::size_t i = 22; i < 34; ++i) EXPECT_NEAR(vad.features()[i], 0, 0.05) << i;
}

TEST(VadModel, CompiledModelsHaveTheDetectorShapes) {
  for (auto get : {&default_model, &reference_model}) {
    auto m = get();
    ASSERT_TRUE(m->valid());
    EXPECT_EQ(m.get(), get().get());  // built once
    EXPECT_EQ(m->input_dense.activation, Activation::Tanh);
    EXPECT_EQ(m->vad_gru.activation, Activation::Relu);
    EXPECT_EQ(m->vad_output.activation, Activation::Sigmoid);
  }
  // The default (trained) model is not the reference one.
  EXPECT_NE(default_model()->input_dense.input_weights, reference_model()->input_dense.input_weights);
}

// The arrays of a model in blob order.
std::vector<std::int8_t> blob_of(const RnnModel& m) {
  std::vector<std::int8_t> joined;
  for (const auto* a : {&m.input_dense.input_weights, &m.input_dense.bias, &m.vad_gru.input_weights,
                        &m.vad_gru.recurrent_weights, &m.vad_gru.bias, &m.vad_output.input_weights,
                        &m.vad_output.bias})
    joined.insert(joined.end(), a->begin(), a->end());
  return joined;
}

TEST(VadModel, BlobIsSplitInArrayOrderForEveryGruWidth) {
  EXPECT_EQ(reference_model()->gru_size(), kReferenceGruSize);
  EXPECT_EQ(model_blob_size(kReferenceGruSize), kModelBlobSize);
  for (int g : {1, kReferenceGruSize, 48, 96, kMaxGruSize}) {
    std::vector<std::int8_t> blob(model_blob_size(g));
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::int8_t>(i % 251 - 125);
    const auto m = model_from_blob(blob.data(), blob.size());
    ASSERT_TRUE(m.valid()) << g;
    EXPECT_EQ(m.gru_size(), g);
    EXPECT_EQ(m.vad_gru.bias.size(), 3u * g);
    EXPECT_EQ(m.vad_gru.recurrent_weights.size(), 3u * g * g);
    EXPECT_EQ(m.vad_output.nb_inputs, g);
    EXPECT_EQ(blob_of(m), blob) << g;
    EXPECT_THROW(model_from_blob(blob.data(), blob.size() - 1), std::invalid_argument) << g;
    EXPECT_THROW(model_from_blob(nullptr, blob.size()), std::invalid_argument) << g;
  }
  std::vector<std::int8_t> big(model_blob_size(kMaxGruSize + 1));
  EXPECT_THROW(model_from_blob(big.data(), big.size()), std::invalid_argument);
  EXPECT_THROW(model_from_blob(big.data(), 0), std::invalid_argument);

  // The compiled-in models written out as blobs read back the same.
  for (const auto& m : {reference_model(), default_model()}) {
    const auto blob = blob_of(*m);
    const auto back = model_from_blob(blob.data(), blob.size());
    EXPECT_EQ(back.gru_size(), m->gru_size());
    EXPECT_EQ(back.vad_gru.recurrent_weights, m->vad_gru.recurrent_weights);
    EXPECT_EQ(back.vad_output.bias, m->vad_output.bias);
  }
}

// The reference model inside a wider GRU whose extra neurons have no weights
// at all: they stay at zero and the detector must give exactly the same output.
RnnModel widened(const RnnModel& r, int g) {
  const int n = r.gru_size();
  RnnModel m = r;
  m.vad_gru.nb_neurons = g;
  m.vad_gru.bias.assign(3 * g, 0);
  m.vad_gru.input_weights.assign(std::size_t(kInputDenseSize) * 3 * g, 0);
  m.vad_gru.recurrent_weights.assign(std::size_t(g) * 3 * g, 0);
  for (int gate = 0; gate < 3; ++gate)
    for (int i = 0; i < n; ++i) {
      m.vad_gru.bias[gate * g + i] = r.vad_gru.bias[gate * n + i];
      for (int j = 0; j < kInputDenseSize; ++j)
        m.vad_gru.input_weights[j * 3 * g + gate * g + i] = r.vad_gru.input_weights[j * 3 * n + gate * n + i];
      for (int j = 0; j < n; ++j)
        m.vad_gru.recurrent_weights[j * 3 * g + gate * g + i] = r.vad_gru.recurrent_weights[j * 3 * n + gate * n + i];
    }
  m.vad_output.nb_inputs = g;
  m.vad_output.input_weights.assign(g, 0);
  std::copy(r.vad_output.input_weights.begin(), r.vad_output.input_weights.end(), m.vad_output.input_weights.begin());
  return m;
}

TEST(VadModel, WiderGruWithSilentNeuronsMatchesTheReference) {
  const auto& r = *reference_model();
  const auto v = vowel(140, 60 * kFrameSize, 6000);
  for (int g : {48, 96}) {
    const auto m = widened(r, g);
    ASSERT_TRUE(m.valid()) << g;
    auto narrow = VadState::with_model(reference_model());
    auto wide = VadState::from_model_owned(m);
    EXPECT_EQ(wide.rnn().vad_gru_state().size(), std::size_t(g));
    for (std::size_t f = 0; f < 60; ++f) {
      const float p = narrow.process_frame(v.data() + f * kFrameSize, kFrameSize);
      ASSERT_EQ(wide.process_frame(v.data() + f * kFrameSize, kFrameSize), p) << g << " frame " << f;
    }
    const auto& state = wide.rnn().vad_gru_state();
    EXPECT_TRUE(std::equal(narrow.rnn().vad_gru_state().begin(), narrow.rnn().vad_gru_state().end(), state.begin()));
    for (int i = r.gru_size(); i < g; ++i) EXPECT_EQ(state[i], 0.f) << i;

    // Any array of the wrong size for its width is refused.
    auto bad = m;
    bad.vad_output.input_weights.pop_back();
    EXPECT_THROW(VadState::from_model_owned(bad), std::invalid_argument) << g;
  }
  auto too_wide = widened(r, kMaxGruSize + 1);
  EXPECT_FALSE(too_wide.valid());
}

RnnModel zero_model() {
  RnnModel m;
  m.input_dense = {std::vector<std::int8_t>(24), std::vector<std::int8_t>(1008), 42, 24, Activation::Tanh};
  m.vad_gru = {std::vector<std::int8_t>(72), std::vector<std::int8_t>(1728), std::vector<std::int8_t>(1728), 24, 24,
               Activation::Relu};
  m.vad_output = {std::vector<std::int8_t>(1), std::vector<std::int8_t>(24), 24, 1, Activation::Sigmoid};
  return m;
}

TEST(VadModel, OwnedModelsAreCheckedAndUsed) {
  auto bad = zero_model();
  bad.vad_gru.recurrent_weights.pop_back();
  EXPECT_THROW(VadState::from_model_owned(bad), std::invalid_argument);

  // All-zero network: sigmoid(0) whatever the input.
  auto vad = VadState::from_model_owned(zero_model());
  const auto v = vowel(150, kFrameSize, 8000);
  EXPECT_EQ(vad.process_frame(v.data(), kFrameSize), 0.5f);

  // Output bias alone: sigmoid(bias / 256).
  auto biased = zero_model();
  biased.vad_output.bias[0] = 127;
  auto vad2 = VadState::from_model_owned(biased);
  EXPECT_NEAR(vad2.process_frame(v.data(), kFrameSize), 1.0 / (1.0 + std::exp(-127.0 / 256)), 1e-4);
}

TEST(VadModel, WeightsAreInputMajor) {
  // Dense: weight of input j to neuron i at j * N + i.
  DenseLayer d{{0, 0, 0}, {0, 0, 0, 0, 0, 0}, 2, 3, Activation::Relu};
  d.input_weights[1 * 3 + 2] = 64;  // input 1 -> neuron 2
  d.input_weights[0 * 3 + 1] = 32;  // input 0 -> neuron 1
  const float in[2] = {2.f, 4.f};
  float out[3];
  d.compute(out, in);
  EXPECT_FLOAT_EQ(out[0], 0.f);
  EXPECT_FLOAT_EQ(out[1], 0.25f);
  EXPECT_FLOAT_EQ(out[2], 1.f);

  // GRU with update gate shut (z = 0): h = candidate; gate blocks interleave with stride 3N.
  GruLayer g{std::vector<std::int8_t>(6), std::vector<std::int8_t>(6), std::vector<std::int8_t>(12), 1, 2,
             Activation::Relu};
  g.bias[0] = g.bias[1] = -128;                  // z bias: sigmoid(-0.5) for both neurons
  g.input_weights[0 * 6 + 2 * 2 + 1] = 64;       // candidate of neuron 1 from input 0
  float state[2] = {0.f, 0.f};
  const float x[1] = {1.f};
  g.compute(state, x);
  const float z = sigmoid_approx(-0.5f);
  EXPECT_FLOAT_EQ(state[0], 0.f);
  EXPECT_NEAR(state[1], (1 - z) * 0.25f, 1e-6);
}

}  // namespace
}  // namespace velk::vad
