#include "vad/common.hpp"

#include <cmath>

namespace velk::vad {

namespace {

CommonTables build_tables() {
  CommonTables t{};
  const double pi = std::acos(-1.0);
  for (std::size_t i = 0; i < kFrameSize; ++i) {
    const double s = std::sin(0.5 * pi * (i + 0.5) / kFrameSize);
    t.half_window[i] = static_cast<float>(std::sin(0.5 * pi * s * s));
  }
  for (std::size_t i = 0; i < kNbBands; ++i) {
    for (std::size_t j = 0; j < kNbBands; ++j) {
      double c = std::cos((i + 0.5) * j * pi / kNbBands);
      if (j == 0) c *= std::sqrt(0.5);
      t.dct[i * kNbBands + j] = static_cast<float>(c);
    }
  }
  for (std::size_t i = 0; i < t.tanh.size(); ++i) t.tanh[i] = static_cast<float>(std::tanh(0.04 * i));
  return t;
}

}  // namespace

const CommonTables& common() {
  static const CommonTables tables = build_tables();
  return tables;
}

float tansig_approx(float x) {
  // The comparisons are written so that NaN takes the first branch.
  if (!(x < 8.f)) return 1.f;
  if (!(x > -8.f)) return -1.f;
  float sign = 1.f;
  if (x < 0.f) {
    x = -x;
    sign = -1.f;
  }
  const int i = static_cast<int>(std::floor(0.5f + 25.f * x));
  x -= 0.04f * i;
  const float y = common().tanh[i];
  const float dy = 1.f - y * y;
  return sign * (y + x * dy * (1.f - y * x));
}

float sigmoid_approx(float x) { return 0.5f + 0.5f * tansig_approx(0.5f * x); }

void apply_window(float* x) {
  const auto& w = common().half_window;
  for (std::size_t i = 0; i < kFrameSize; ++i) {
    x[i] *= w[i];
    x[kWindowSize - 1 - i] *= w[i];
  }
}

void dct(float* out, const float* in) {
  const auto& c = common().dct;
  const float scale = static_cast<float>(std::sqrt(2.0 / kNbBands));
  for (std::size_t i = 0; i < kNbBands; ++i) {
    float sum = 0.f;
    for (std::size_t j = 0; j < kNbBands; ++j) sum += in[j] * c[j * kNbBands + i];
    out[i] = sum * scale;
  }
}

}  // namespace velk::vad
