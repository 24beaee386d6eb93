/*
 * Denoises a stream one 480-sample hop per call: the hop is windowed with the previous one into a
 * 481-bin spectrum, reduced to normalised ERB energies and low-bin complex values, and passed
 * through the encoder, the ERB gain decoder and the deep-filter coefficient decoder. Their gains
 * and filter taps are applied to the spectrum from two hops earlier, blended with the noisy one by
 * the attenuation limit, and turned back into samples by inverse FFT and overlap-add. Per-stream
 * memory lives in one State owned by each Runner, while the weights stay in the shared read-only
 * Model. Calls must carry consecutive hops of one stream; reset starts a new one.
 */
#include "vi/runner.hpp"

#include "util/log.hpp"
#include "vad/fft.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string_view>

namespace velk::vi {
namespace {

// Network shapes are fixed here at compile time. Of the model, this file reads only erb_widths and
// the sr, hop_size and norm_tau parameters, so the layer sizes below must match the loaded
// weights.
constexpr int kCh = 64;      // convolution channels
constexpr int kErb = 32;     // ERB bands
constexpr int kDf = 96;      // deep-filter bins
constexpr int kH = 256;      // GRU width
constexpr int kEmb = 512;    // embedding width
constexpr int kOrder = 5;    // deep-filter taps over time
constexpr int kFft = 960;
constexpr int kBins = kFft / 2 + 1;
constexpr int kHopLen = 480;
constexpr int kDfConvT = 5;  // time taps of the deep-filter pathway convolution

// The hot loops get an AVX2/FMA variant besides the baseline one, picked at
// load time by the CPU the module runs on. Not under the sanitizers: their
// runtime is not ready when the loader runs the variant's resolver.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)
#define VELK_VI_HOT __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define VELK_VI_HOT
#endif

// Returns only the raw pointer to a named tensor's data, so the caller must already know that
// tensor's shape and layout.
const float* tensor(const TensorMap& m, std::string_view name) {
  auto it = m.find(name);
  return it->second.data.data();  // presence checked when the model was loaded
}

inline float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// y[o][f] = b[o] + sum_i W[o][i] x[i][f], optionally ReLU. Four output rows
// are accumulated together so each input row is read once per four outputs.
VELK_VI_HOT void pointwise(const float* W, const float* b, const float* __restrict x, float* __restrict y, int cin,
                           int cout, int F, bool relu) {
  // Example: with cout = 10, as in the deep-filter pathway, the blocked loop handles rows 0..7 in
  // two passes and the tail loop below handles rows 8 and 9. A null bias starts the rows at zero.
  // Because of __restrict, x and y must not overlap.
  int o = 0;
  for (; o + 4 <= cout; o += 4) {
    float* __restrict y0 = y + o * F;
    float* __restrict y1 = y0 + F;
    float* __restrict y2 = y1 + F;
    float* __restrict y3 = y2 + F;
    for (int f = 0; f < F; ++f) {
      y0[f] = b ? b[o] : 0.0f;
      y1[f] = b ? b[o + 1] : 0.0f;
      y2[f] = b ? b[o + 2] : 0.0f;
      y3[f] = b ? b[o + 3] : 0.0f;
    }
    const float* w0 = W + o * cin;
    const float* w1 = w0 + cin;
    const float* w2 = w1 + cin;
    const float* w3 = w2 + cin;
    for (int i = 0; i < cin; ++i) {
      const float a0 = w0[i], a1 = w1[i], a2 = w2[i], a3 = w3[i];
      const float* __restrict xi = x + i * F;
      for (int f = 0; f < F; ++f) {
        const float v = xi[f];
        y0[f] += a0 * v;
        y1[f] += a1 * v;
        y2[f] += a2 * v;
        y3[f] += a3 * v;
      }
    }
  }
  for (; o < cout; ++o) {
    float* yo = y + o * F;
    const float bo = b ? b[o] : 0.0f;
    for (int f = 0; f < F; ++f) yo[f] = bo;
    const float* wo = W + o * cin;
    for (int i = 0; i < cin; ++i) {
      const float w = wo[i];
      const float* xi = x + i * F;
      for (int f = 0; f < F; ++f) yo[f] += w * xi[f];
    }
  }
  // ReLU runs after both loops, so it covers the blocked rows and the tail rows alike.
  if (relu)
    for (int k = 0; k < cout * F; ++k) y[k] = std::max(y[k], 0.0f);
}

// Depthwise convolution over frequency, 3 taps, padding 1, stride 1 or 2.
void depthwise3(const float* w, const float* x, float* y, int C, int fin, int stride) {
  // With padding 1 and 3 taps this is (fin - 1) / stride + 1. At stride 2, 32 bins give 16 and 96
  // give 48; stride 1 keeps the width.
  const int fout = (fin + 2 - 3) / stride + 1;
  for (int c = 0; c < C; ++c) {
    const float* xc = x + c * fin;
    const float* wc = w + c * 3;
    float* yc = y + c * fout;
    for (int fo = 0; fo < fout; ++fo) {
      float acc = 0.0f;
      for (int k = 0; k < 3; ++k) {
        int fi = fo * stride - 1 + k;
        if (fi >= 0 && fi < fin) acc += wc[k] * xc[fi];
      }
      yc[fo] = acc;
    }
  }
}

// Transposed depthwise convolution over frequency: 3 taps, stride 2, padding 1,
// output padding 1, doubling the bins.
void depthwise3_up(const float* w, const float* x, float* y, int C, int fin) {
  const int fout = 2 * fin;
  for (int c = 0; c < C; ++c) {
    const float* xc = x + c * fin;
    const float* wc = w + c * 3;
    float* yc = y + c * fout;
    std::fill(yc, yc + fout, 0.0f);
    for (int i = 0; i < fin; ++i)
      for (int k = 0; k < 3; ++k) {
        // Input bin i feeds outputs 2i-1, 2i and 2i+1. Only the -1 for i = 0 falls outside; the
        // last input reaches 2*fin-1, so every one of the 2*fin outputs is written.
        int o = 2 * i - 1 + k;
        if (o >= 0 && o < fout) yc[o] += wc[k] * xc[i];
      }
  }
}

// y[g][h] = sum_i x[g][i] W[g][i][h]
VELK_VI_HOT void grouped_linear(const float* W, const float* x, float* y, int groups, int in, int out) {
  // W is laid out [groups][in][out], and each group maps its own slice of x to its own slice of y.
  // Example: 32 groups of 96 inputs cover the 48x64 flattened map and give 32x16 = 512 outputs.
  for (int g = 0; g < groups; ++g) {
    float* yg = y + g * out;
    std::fill(yg, yg + out, 0.0f);
    for (int i = 0; i < in; ++i) {
      const float xi = x[g * in + i];
      const float* wr = W + (static_cast<std::size_t>(g) * in + i) * out;
      for (int h = 0; h < out; ++h) yg[h] += xi * wr[h];
    }
  }
}

void relu(float* x, int n) {
  for (int i = 0; i < n; ++i) x[i] = std::max(x[i], 0.0f);
}

// Points into the shared Model's tensors; the pointers stay valid because the Runner holds model_.
struct Gru {
  const float* wt;  // [in][3H]
  const float* rt;  // [H][3H]
  const float* b;   // [6H]: input biases, then recurrent biases
  int in;
};

// One GRU step (gates z, r, n; the reset gate applies after the recurrent
// product). `h` is updated in place; `gx`, `gh` are 3H scratch each.
VELK_VI_HOT void gru_step(const Gru& g, const float* x, float* h, float* gx, float* gh) {
  // gx collects the input product plus input biases and gh the recurrent product plus recurrent
  // biases, each as three kH blocks for z, r and n. Keeping them apart lets r scale only the
  // recurrent part of the candidate n. Both products are finished before h is overwritten, and the
  // last loop reads h[j] only at its own index.
  constexpr int G = 3 * kH;
  std::memcpy(gx, g.b, G * sizeof(float));
  std::memcpy(gh, g.b + G, G * sizeof(float));
  for (int i = 0; i < g.in; ++i) {
    const float xi = x[i];
    const float* row = g.wt + static_cast<std::size_t>(i) * G;
    for (int j = 0; j < G; ++j) gx[j] += xi * row[j];
  }
  for (int i = 0; i < kH; ++i) {
    const float hi = h[i];
    const float* row = g.rt + static_cast<std::size_t>(i) * G;
    for (int j = 0; j < G; ++j) gh[j] += hi * row[j];
  }
  for (int j = 0; j < kH; ++j) {
    const float z = sigmoid(gx[j] + gh[j]);
    const float r = sigmoid(gx[kH + j] + gh[kH + j]);
    const float n = std::tanh(gx[2 * kH + j] + r * gh[2 * kH + j]);
    h[j] = (1.0f - z) * n + z * h[j];
  }
}

Gru gru(const TensorMap& m, const std::string& key, int in) {
  // The three tensors are named by the layer key followed by .wt, .rt and .b.
  return {tensor(m, (key + ".wt").c_str()), tensor(m, (key + ".rt").c_str()), tensor(m, (key + ".b").c_str()), in};
}

// The feature normalisation factor: exp(-hop / (sr * tau)) rounded to the
// fewest decimals (from 3) that keep it below 1.
float norm_alpha(int sr, int hop, float tau) {
  // Example with sr 48000, hop 480 and tau 1: dt = 0.01 and alpha = exp(-0.01) ≈ 0.99005. That
  // rounds to 0.990 at three decimals, so the loop stops at once and returns 0.99. A value that
  // rounded to 1.000 would be retried with four decimals, then five, and so on.
  const float dt = static_cast<float>(hop) / static_cast<float>(sr);
  const float alpha = std::exp(-dt / tau);
  float a = 1.0f;
  int precision = 3;
  while (a >= 1.0f) {
    const float p = std::pow(10.0f, static_cast<float>(precision));
    a = std::round(alpha * p) / p;
    ++precision;
  }
  return a;
}

}  // namespace

// Holds all per-stream memory and scratch; the scratch vectors are sized once in the constructor.
struct Runner::State {
  vad::RealFft rfft{kFft};
  vad::ComplexFft cfft{kFft};
  std::array<float, kFft> window{};
  float wnorm = 1.0f;
  float alpha = 0.99f;

  std::array<float, kHopLen> analysis_mem{}, synthesis_mem{};
  std::array<float, kErb> erb_norm{};
  std::array<float, kDf> unit_norm{};

  // Convolution histories, oldest first.
  std::array<std::array<float, kErb>, 3> erb_hist{};
  // Each frame is stored as 96 real parts followed by 96 imaginary parts, matching the two groups
  // of df_conv0.
  std::array<std::array<float, 2 * kDf>, 3> spec_hist{};
  // Keeps df_conv0's output for the last kDfConvT frames; the coefficient decoder's pathway
  // convolution reads it.
  std::array<std::vector<float>, kDfConvT> c0_hist;  // each kCh * kDf
  // Recurrent states.
  std::array<float, kH> h_enc{}, h_erb0{}, h_erb1{}, h_df0{}, h_df1{};
  // Noisy spectra of the last kOrder frames, oldest first.
  std::array<std::array<Complex, kBins>, kOrder> spec_ring{};

  // Scratch.
  std::array<float, kFft> frame{};
  // full holds the conjugated, mirrored spectrum built for the inverse transform, and time holds
  // its transform.
  std::array<Complex, kFft> full{}, time{};
  std::array<Complex, kBins> spec{}, out_spec{};
  std::vector<float> e0, e1, e2, e3, c0, c1, tmp, tmp2, flat;
  std::array<float, kEmb> emb{}, emb_dec{}, cemb{};
  std::array<float, kH> lin{}, lin2{};
  std::array<float, 3 * kH> gx{}, gh{};
  std::array<float, kErb> mask{};
  // Deep-filter taps laid out as [bin][10]: for each of the 96 bins, the real and imaginary parts
  // of the kOrder taps, interleaved.
  std::array<float, kDf * 10> coefs{};
  std::array<float, 10 * kDf> convp{}, convp2{};
  Gru enc_gru{}, erb_gru0{}, erb_gru1{}, df_gru0{}, df_gru1{};

  State() {
    for (auto& h : c0_hist) h.assign(kCh * kDf, 0.0f);
    // e0..e3 hold the ERB encoder outputs at 32, 16, 8 and 8 bins, and c0 and c1 hold the
    // deep-filter encoder outputs at 96 and 48 bins. tmp and tmp2 are as large as the widest map.
    e0.resize(kCh * kErb);
    e1.resize(kCh * 16);
    e2.resize(kCh * 8);
    e3.resize(kCh * 8);
    c0.resize(kCh * kDf);
    c1.resize(kCh * 48);
    tmp.resize(kCh * kDf);
    tmp2.resize(kCh * kDf);
    flat.resize(kCh * 48);
    const double half = kFft / 2.0;
    // The inner sine at i + hop is the cosine at i, so the squared window values at i and i + hop
    // sum to one. With the window applied at analysis and again at synthesis, the overlapped
    // halves add back to the input.
    for (int i = 0; i < kFft; ++i) {
      const double s = std::sin(0.5 * std::numbers::pi * (i + 0.5) / half);
      window[i] = static_cast<float>(std::sin(0.5 * std::numbers::pi * s * s));
    }
    // kFft * kFft / (2 * kHopLen) is 960, so wnorm is 1/960: the 1/N that the unscaled inverse
    // transform leaves out.
    wnorm = 1.0f / (static_cast<float>(kFft) * kFft / (2.0f * kHopLen));
  }

  // Restores the state a fresh stream starts from. Scratch is not cleared, because process writes
  // it before reading it.
  void clear() {
    analysis_mem.fill(0.0f);
    synthesis_mem.fill(0.0f);
    // Running means start from a typical level: -60 dB at the lowest ERB band
    // falling linearly to -90 dB at the highest, and magnitudes from 1e-3 to 1e-4.
    for (int i = 0; i < kErb; ++i) erb_norm[i] = -60.0f + static_cast<float>(i) * (-30.0f / (kErb - 1));
    for (int i = 0; i < kDf; ++i) unit_norm[i] = 0.001f + static_cast<float>(i) * (-0.0009f / (kDf - 1));
    for (auto& h : erb_hist) h.fill(0.0f);
    for (auto& h : spec_hist) h.fill(0.0f);
    for (auto& h : c0_hist) std::fill(h.begin(), h.end(), 0.0f);
    h_enc.fill(0.0f);
    h_erb0.fill(0.0f);
    h_erb1.fill(0.0f);
    h_df0.fill(0.0f);
    h_df1.fill(0.0f);
    for (auto& s : spec_ring) s.fill(Complex{});
  }
};

Result<std::unique_ptr<Runner>, std::string> Runner::load(std::span<const std::uint8_t> archive,
                                                           const RunnerParams& params) {
  // load_model's error text is passed on unchanged.
  auto model = load_model(archive);
  if (!model) return Err(model.error());
  return std::make_unique<Runner>(std::move(*model), params);
}

Runner::Runner(std::shared_ptr<const Model> model, const RunnerParams& params)
    : model_(std::move(model)), params_(params), st_(std::make_unique<State>()) {
  // The encoder has one GRU and each decoder has two, all kH wide. Their pointers are looked up
  // once here rather than on every frame.
  st_->enc_gru = gru(model_->enc, "emb_gru.gru0", kH);
  st_->erb_gru0 = gru(model_->erb_dec, "emb_gru.gru0", kH);
  st_->erb_gru1 = gru(model_->erb_dec, "emb_gru.gru1", kH);
  st_->df_gru0 = gru(model_->df_dec, "df_gru.gru0", kH);
  st_->df_gru1 = gru(model_->df_dec, "df_gru.gru1", kH);
  st_->alpha = norm_alpha(model_->params.sr, model_->params.hop_size, model_->params.norm_tau);
  st_->clear();
  // Must run after params_ is copied: it turns the stored limit in dB into the blend factor
  // atten_lim_.
  set_atten_lim(params_.atten_lim_db);
}

Runner::~Runner() = default;

// The clone shares the Model but gets a fresh State, so it starts like a reset stream rather than
// continuing this one's history.
std::unique_ptr<Runner> Runner::clone() const {
  // params_ holds the current limit: the new runner starts with it.
  return std::make_unique<Runner>(model_, params_);
}

void Runner::set_atten_lim(float db) {
  // The sign of db is ignored. At 100 dB or more atten_lim_ is 0 and process skips the blend.
  // Below 0.01 dB it is 1, so the output is the delayed noisy input. Otherwise, for example, 12 dB
  // gives 10^(-0.6) ≈ 0.251, the share of noisy signal mixed back in.
  const float lim = std::fabs(db);
  params_.atten_lim_db = db;
  if (lim >= 100.0f) {
    atten_lim_ = 0.0f;
  } else if (lim < 0.01f) {
    log::get("vi")->warn("Attenuation limit too strong. No noise reduction will be performed");
    atten_lim_ = 1.0f;
  } else {
    atten_lim_ = std::pow(10.0f, -lim / 20.0f);
  }
}

// Only clears the state; this cannot fail.
Result<bool, std::string> Runner::reset() {
  st_->clear();
  return true;
}

Result<float, std::string> Runner::process(std::span<const float> in, std::span<float> out) {
  // The range check below is written as a negated comparison, so it also rejects NaN, for which
  // every comparison is false.
  if (in.size() != kHopLen || out.size() != kHopLen)
    return Err(std::string("expected ") + std::to_string(kHopLen) + " samples per frame, got " +
               std::to_string(in.size()));
  // Input that cannot be audio is refused before it touches any state.
  for (float x : in)
    if (!(std::fabs(x) <= kMaxInput)) return Err(std::string("non-finite or out-of-range input"));
  State& s = *st_;
  const Model& m = *model_;

  // Analysis: window over the previous and the new hop, forward FFT, scaled
  // so that analysis followed by synthesis is the identity.
  for (int i = 0; i < kHopLen; ++i) {
    // frame holds the previous hop followed by the new one, both windowed; analysis_mem then keeps
    // the new hop for the next call.
    s.frame[i] = s.analysis_mem[i] * s.window[i];
    s.frame[kHopLen + i] = in[i] * s.window[kHopLen + i];
  }
  std::copy(in.begin(), in.end(), s.analysis_mem.begin());
  // The rotation moves the oldest spectrum to the last slot, where the new spectrum overwrites it,
  // so the ring stays oldest first.
  std::rotate(s.spec_ring.begin(), s.spec_ring.begin() + 1, s.spec_ring.end());
  auto& X = s.spec_ring[kOrder - 1];
  s.rfft.forward(s.frame.data(), X.data());
  for (auto& x : X) x *= s.wnorm;

  // Features: ERB band energies in dB and the first bins' complex values, each
  // normalised by a running mean.
  const float a = s.alpha;
  // erb_hist and spec_hist likewise keep the three newest feature frames, with slot 2 the current
  // one, for the 3-tap time convolutions.
  std::rotate(s.erb_hist.begin(), s.erb_hist.begin() + 1, s.erb_hist.end());
  std::rotate(s.spec_hist.begin(), s.spec_hist.begin() + 1, s.spec_hist.end());
  auto& fe = s.erb_hist[2];
  {
    int bin = 0;
    // Bands take consecutive bins by erb_widths, which must add up to all 481 bins. Each band's
    // mean power is converted to dB, with 1e-10 keeping log10 off zero. That value updates the
    // running mean with factor alpha, and the difference from the mean is divided by 40.
    for (int b = 0; b < kErb; ++b) {
      const int w = m.erb_widths[b];
      const float k = 1.0f / static_cast<float>(w);
      float acc = 0.0f;
      for (int j = 0; j < w; ++j, ++bin) acc += std::norm(X[bin]) * k;
      float db = 10.0f * std::log10(acc + 1e-10f);
      s.erb_norm[b] = db * (1.0f - a) + s.erb_norm[b] * a;
      fe[b] = (db - s.erb_norm[b]) / 40.0f;
    }
  }
  auto& fs = s.spec_hist[2];
  for (int f = 0; f < kDf; ++f) {
    // For the first 96 bins this keeps a running mean of magnitudes and divides each complex value
    // by its square root.
    s.unit_norm[f] = std::abs(X[f]) * (1.0f - a) + s.unit_norm[f] * a;
    const float d = std::sqrt(s.unit_norm[f]);
    fs[f] = X[f].real() / d;
    fs[kDf + f] = X[f].imag() / d;
  }

  // ---- encoder ----
  const TensorMap& E = m.enc;
  {  // erb_conv0: 3x3 over (time t-2..t, frequency), 1 -> 64 channels
    // Taps are indexed o*9 + kt*3 + kf. kt = 0 is the oldest of the three frames, so the
    // convolution sees only the current and past frames.
    const float* w = tensor(E, "erb_conv0.w");
    const float* b = tensor(E, "erb_conv0.b");
    for (int o = 0; o < kCh; ++o) {
      float* y = s.e0.data() + o * kErb;
      for (int f = 0; f < kErb; ++f) y[f] = b[o];
      for (int kt = 0; kt < 3; ++kt)
        for (int kf = 0; kf < 3; ++kf) {
          const float wk = w[o * 9 + kt * 3 + kf];
          const float* x = s.erb_hist[kt].data();
          for (int f = 0; f < kErb; ++f) {
            const int fi = f - 1 + kf;
            if (fi >= 0 && fi < kErb) y[f] += wk * x[fi];
          }
        }
      for (int f = 0; f < kErb; ++f) y[f] = std::max(y[f], 0.0f);
    }
  }
  // The ERB path goes from 32 bins to 16, then 8, then 8, each step a depthwise pass followed by a
  // 64x64 pointwise with ReLU. e0..e3 are kept because the ERB decoder adds them back as skips.
  depthwise3(tensor(E, "erb_conv1.dw.w"), s.e0.data(), s.tmp.data(), kCh, kErb, 2);
  pointwise(tensor(E, "erb_conv1.pw.w"), tensor(E, "erb_conv1.pw.b"), s.tmp.data(), s.e1.data(), kCh, kCh, 16, true);
  depthwise3(tensor(E, "erb_conv2.dw.w"), s.e1.data(), s.tmp.data(), kCh, 16, 2);
  pointwise(tensor(E, "erb_conv2.pw.w"), tensor(E, "erb_conv2.pw.b"), s.tmp.data(), s.e2.data(), kCh, kCh, 8, true);
  depthwise3(tensor(E, "erb_conv3.dw.w"), s.e2.data(), s.tmp.data(), kCh, 8, 1);
  pointwise(tensor(E, "erb_conv3.pw.w"), tensor(E, "erb_conv3.pw.b"), s.tmp.data(), s.e3.data(), kCh, kCh, 8, true);
  {  // df_conv0: 3x3, 2 groups (real part -> channels 0..31, imaginary -> 32..63)
    const float* w = tensor(E, "df_conv0.g.w");
    for (int o = 0; o < kCh; ++o) {
      // Channels 0..31 read the real-part row and 32..63 the imaginary-part row. lo and hi drop
      // the taps that would fall outside the 96 bins, which is the same as zero padding of 1.
      const int g = o / (kCh / 2);
      float* y = s.tmp.data() + o * kDf;
      std::fill(y, y + kDf, 0.0f);
      for (int kt = 0; kt < 3; ++kt)
        for (int kf = 0; kf < 3; ++kf) {
          const float wk = w[o * 9 + kt * 3 + kf];
          const float* x = s.spec_hist[kt].data() + g * kDf;
          const int lo = kf == 0 ? 1 : 0, hi = kf == 2 ? kDf - 1 : kDf;
          for (int f = lo; f < hi; ++f) y[f] += wk * x[f - 1 + kf];
        }
    }
  }
  pointwise(tensor(E, "df_conv0.pw.w"), tensor(E, "df_conv0.pw.b"), s.tmp.data(), s.c0.data(), kCh, kCh, kDf, true);
  depthwise3(tensor(E, "df_conv1.dw.w"), s.c0.data(), s.tmp.data(), kCh, kDf, 2);
  pointwise(tensor(E, "df_conv1.pw.w"), tensor(E, "df_conv1.pw.b"), s.tmp.data(), s.c1.data(), kCh, kCh, 48, true);
  // Channels-last flattening: [48 bins][64 channels].
  for (int c = 0; c < kCh; ++c)
    for (int f = 0; f < 48; ++f) s.flat[f * kCh + c] = s.c1[c * 48 + f];
  // c1 was transposed to channels-last flat, so each group's 96 inputs span one and a half bins of
  // 64 channels.
  grouped_linear(tensor(E, "df_fc_emb.w"), s.flat.data(), s.cemb.data(), 32, 96, 16);
  relu(s.cemb.data(), kEmb);
  // The ERB path's e3 (8 bins x 64 channels) is added in the same channels-last order, giving the
  // 512-wide embedding.
  for (int c = 0; c < kCh; ++c)
    for (int f = 0; f < 8; ++f) s.emb[f * kCh + c] = s.e3[c * 8 + f] + s.cemb[f * kCh + c];
  // Goes 512 to 256, through the GRU, then 256 to 512. The result overwrites emb, which both
  // decoders then read.
  grouped_linear(tensor(E, "emb_gru.linear_in.w"), s.emb.data(), s.lin.data(), 16, 32, 16);
  relu(s.lin.data(), kH);
  gru_step(s.enc_gru, s.lin.data(), s.h_enc.data(), s.gx.data(), s.gh.data());
  grouped_linear(tensor(E, "emb_gru.linear_out.w"), s.h_enc.data(), s.emb.data(), 16, 16, 32);
  relu(s.emb.data(), kEmb);
  float lsnr;
  {
    const float* w = tensor(E, "lsnr_fc.w");
    float acc = tensor(E, "lsnr_fc.b")[0];
    for (int i = 0; i < kEmb; ++i) acc += w[i] * s.emb[i];
    const float* so = tensor(E, "lsnr.scale_offset");
    // A single linear output squashed by the sigmoid into 0..1, then mapped by the scale and
    // offset stored in the model.
    lsnr = sigmoid(acc) * so[0] + so[1];
  }

  // ---- ERB gain decoder ----
  const TensorMap& R = m.erb_dec;
  // Same linear-GRU-linear shape as the encoder, but with two stacked GRUs: the second takes the
  // first's new state as its input.
  grouped_linear(tensor(R, "emb_gru.linear_in.w"), s.emb.data(), s.lin.data(), 16, 32, 16);
  relu(s.lin.data(), kH);
  gru_step(s.erb_gru0, s.lin.data(), s.h_erb0.data(), s.gx.data(), s.gh.data());
  gru_step(s.erb_gru1, s.h_erb0.data(), s.h_erb1.data(), s.gx.data(), s.gh.data());
  grouped_linear(tensor(R, "emb_gru.linear_out.w"), s.h_erb1.data(), s.emb_dec.data(), 16, 16, 32);
  relu(s.emb_dec.data(), kEmb);
  {
    // Skip path: per-channel scale of the encoder output plus the previous stage.
    auto skip = [&](const char* wname, const char* bname, const float* e, float* y, int F) {
      // Adds relu(w[c] * e + b[c]) element by element, so y must already hold the previous stage.
      const float* w = tensor(R, wname);
      const float* b = tensor(R, bname);
      for (int c = 0; c < kCh; ++c)
        for (int f = 0; f < F; ++f) y[c * F + f] += std::max(w[c] * e[c * F + f] + b[c], 0.0f);
    };
    float* x = s.tmp2.data();
    // emb_dec is transposed back to [channel][bin] at 8 bins. Each stage then adds the skip from
    // e3, e2, e1 and e0 in turn before convolving, growing the width 8, 8, 16, 32.
    for (int c = 0; c < kCh; ++c)
      for (int f = 0; f < 8; ++f) x[c * 8 + f] = s.emb_dec[f * kCh + c];
    skip("conv3p.w", "conv3p.b", s.e3.data(), x, 8);
    depthwise3(tensor(R, "convt3.dw.w"), x, s.tmp.data(), kCh, 8, 1);
    pointwise(tensor(R, "convt3.pw.w"), tensor(R, "convt3.pw.b"), s.tmp.data(), x, kCh, kCh, 8, true);
    skip("conv2p.w", "conv2p.b", s.e2.data(), x, 8);
    depthwise3_up(tensor(R, "convt2.dw.w"), x, s.tmp.data(), kCh, 8);
    pointwise(tensor(R, "convt2.pw.w"), tensor(R, "convt2.pw.b"), s.tmp.data(), x, kCh, kCh, 16, true);
    skip("conv1p.w", "conv1p.b", s.e1.data(), x, 16);
    depthwise3_up(tensor(R, "convt1.dw.w"), x, s.tmp.data(), kCh, 16);
    pointwise(tensor(R, "convt1.pw.w"), tensor(R, "convt1.pw.b"), s.tmp.data(), x, kCh, kCh, 32, true);
    skip("conv0p.w", "conv0p.b", s.e0.data(), x, 32);
    // The final 64-to-1 channel convolution uses 3 frequency taps with padding 1; the sigmoid then
    // puts every ERB gain in (0, 1).
    const float* w = tensor(R, "conv0_out.w");
    const float b = tensor(R, "conv0_out.b")[0];
    for (int f = 0; f < kErb; ++f) s.mask[f] = b;
    for (int c = 0; c < kCh; ++c)
      for (int k = 0; k < 3; ++k) {
        const float wk = w[c * 3 + k];
        const float* xc = x + c * kErb;
        for (int f = 0; f < kErb; ++f) {
          const int fi = f - 1 + k;
          if (fi >= 0 && fi < kErb) s.mask[f] += wk * xc[fi];
        }
      }
    for (int f = 0; f < kErb; ++f) s.mask[f] = sigmoid(s.mask[f]);
  }

  // ---- deep-filter coefficient decoder ----
  const TensorMap& D = m.df_dec;
  // After this, c0_hist holds df_conv0's output for the current and four previous frames, oldest
  // first.
  std::rotate(s.c0_hist.begin(), s.c0_hist.begin() + 1, s.c0_hist.end());
  std::copy(s.c0.begin(), s.c0.end(), s.c0_hist[kDfConvT - 1].begin());
  // Maps 512 to 256 in 8 groups of 64, runs two GRUs, and adds a grouped skip from the embedding.
  // df_out then maps 256 to 960 = 96 bins x 10 values, which tanh bounds to (-1, 1).
  grouped_linear(tensor(D, "df_gru.linear_in.w"), s.emb.data(), s.lin.data(), 8, 64, 32);
  relu(s.lin.data(), kH);
  gru_step(s.df_gru0, s.lin.data(), s.h_df0.data(), s.gx.data(), s.gh.data());
  gru_step(s.df_gru1, s.h_df0.data(), s.h_df1.data(), s.gx.data(), s.gh.data());
  grouped_linear(tensor(D, "df_skip.w"), s.emb.data(), s.lin2.data(), 16, 32, 16);
  for (int i = 0; i < kH; ++i) s.lin2[i] += s.h_df1[i];
  grouped_linear(tensor(D, "df_out.w"), s.lin2.data(), s.coefs.data(), 16, 16, 60);
  for (auto& c : s.coefs) c = std::tanh(c);
  {  // pathway convolution: 5 frames x 1 bin, 2 groups (32 -> 5 channels each)
    const float* w = tensor(D, "df_convp.g.w");
    // Weights are indexed [o][32 inputs][5 times]. Outputs 0..4 read c0 channels 0..31 and outputs
    // 5..9 read channels 32..63, each bin on its own. After the pointwise step, the result is
    // added into coefs, transposed from [o][bin] to [bin][o].
    for (int o = 0; o < 10; ++o) {
      const int g = o / 5;
      float* y = s.convp.data() + o * kDf;
      std::fill(y, y + kDf, 0.0f);
      for (int ci = 0; ci < 32; ++ci)
        for (int kt = 0; kt < kDfConvT; ++kt) {
          const float wk = w[(o * 32 + ci) * kDfConvT + kt];
          const float* x = s.c0_hist[kt].data() + (g * 32 + ci) * kDf;
          for (int f = 0; f < kDf; ++f) y[f] += wk * x[f];
        }
    }
    pointwise(tensor(D, "df_convp.pw.w"), tensor(D, "df_convp.pw.b"), s.convp.data(), s.convp2.data(), 10, 10, kDf,
              true);
    for (int f = 0; f < kDf; ++f)
      for (int o = 0; o < 10; ++o) s.coefs[f * 10 + o] += s.convp2[o * kDf + f];
  }

  // ---- enhancement of the frame 2 hops back ----
  const auto& noisy = s.spec_ring[kOrder - 1 - 2];
  auto& Y = s.out_spec;
  Y = noisy;
  // Three cases by lsnr: below min_db_thresh the frame is zeroed; up to max_db_erb_thresh the ERB
  // gains apply, plus the deep filter up to max_db_df_thresh; above that Y stays the noisy
  // spectrum.
  if (lsnr < params_.min_db_thresh) {
    Y.fill(Complex{});  // noise only
  } else if (lsnr <= params_.max_db_erb_thresh) {
    float g[kErb];
    for (int b = 0; b < kErb; ++b) {
      float gb = s.mask[b];
      if (params_.post_filter_beta > 0.0f) {
        const float beta = params_.post_filter_beta;
        // ratio equals 1/sin(pi g / 2), so a gain of 1 is unchanged and smaller gains shrink
        // further. Example: g = 0.5 and beta = 0.02 give ratio squared = 2, so 0.5 * 1.02 / 1.04 ≈
        // 0.490.
        const float gs = gb * std::sin(std::numbers::pi_v<float> * gb / 2.0f);
        const float ratio = gb / std::max(gs, 1e-12f);
        gb = gb * (1.0f + beta) / (1.0f + beta * ratio * ratio);
      }
      g[b] = gb;
    }
    // The network's gains for the deep-filter bins are not meant to be used
    // on their own (the deep filter replaces those bins): when the frame is
    // clean enough to skip the deep filter, those bins stay as they are.
    const bool deep_filter = lsnr <= params_.max_db_df_thresh;
    int bin = 0;
    // Each band gain spreads over its band's bins. Bins below kDf are scaled only when the deep
    // filter follows, and the deep filter then replaces them.
    for (int b = 0; b < kErb; ++b)
      for (int j = 0; j < m.erb_widths[b]; ++j, ++bin)
        if (deep_filter || bin >= kDf) Y[bin] *= g[b];
    if (deep_filter) {
      for (int f = 0; f < kDf; ++f) {
        Complex acc{};
        // Y[f] is the sum over the five frames of that frame's noisy value at bin f times its
        // complex tap. Tap o sits at f*10 + 2o for the real part and the next slot for the
        // imaginary part.
        for (int o = 0; o < kOrder; ++o) {
          const Complex c(s.coefs[f * 10 + 2 * o], s.coefs[f * 10 + 2 * o + 1]);
          acc += s.spec_ring[o][f] * c;
        }
        Y[f] = acc;
      }
    }
  }
  if (atten_lim_ > 0.0f) {
    const float l = atten_lim_;
    // Example: l = 0.251 keeps about a quarter of the noisy amplitude, so at most about 12 dB of
    // attenuation.
    for (int i = 0; i < kBins; ++i) Y[i] = Y[i] * (1.0f - l) + noisy[i] * l;
  }

  // Synthesis: inverse FFT (through the forward transform of the conjugate),
  // window, overlap-add.
  s.full[0] = Complex(Y[0].real(), 0.0f);
  s.full[kBins - 1] = Complex(Y[kBins - 1].real(), 0.0f);
  for (int k = 1; k < kBins - 1; ++k) {
    s.full[k] = std::conj(Y[k]);
    s.full[kFft - k] = Y[k];
  }
  s.cfft.forward(s.full.data(), s.time.data());
  bool finite = std::isfinite(lsnr);
  for (int i = 0; i < kHopLen; ++i) {
    // The output is the first half of this frame plus the stored second half of the previous one;
    // the new second half waits for the next call.
    out[i] = s.time[i].real() * s.window[i] + s.synthesis_mem[i];
    s.synthesis_mem[i] = s.time[kHopLen + i].real() * s.window[kHopLen + i];
    finite &= std::isfinite(out[i]);
  }
  // This check also catches a non-finite lsnr.
  if (!finite) {
    // Unreachable with input in range; never let a poisoned state go on.
    s.clear();
    std::fill(out.begin(), out.end(), 0.0f);
    return Err(std::string("non-finite output; state cleared"));
  }
  return lsnr;
}

}  // namespace velk::vi
