#include "vad/fft.hpp"

#include <cmath>
#include <stdexcept>

namespace velk::vad {

ComplexFft::ComplexFft(std::size_t n) : n_(n) {
  if (n == 0) throw std::invalid_argument("fft size must be positive");
  // Radix-4 stages first, then 2, 3 and 5.
  std::size_t rest = n;
  for (int p : {4, 2, 3, 5}) {
    while (rest % p == 0) {
      rest /= p;
      factors_.push_back(p);
      factors_.push_back(static_cast<int>(rest));
    }
  }
  if (rest != 1) throw std::invalid_argument("fft size must factor into 2, 3 and 5");
  twiddles_.resize(n);
  const double pi = std::acos(-1.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double phase = -2.0 * pi * static_cast<double>(i) / static_cast<double>(n);
    twiddles_[i] = Complex(static_cast<float>(std::cos(phase)), static_cast<float>(std::sin(phase)));
  }
}

void ComplexFft::forward(const Complex* in, Complex* out) const { work(out, in, 1, factors_.data()); }

// Decimation in time: each of the p sub-sequences (stride fstride * p) is
// transformed into its own block of m outputs, then combined by a p-point butterfly.
void ComplexFft::work(Complex* out, const Complex* in, std::size_t fstride, const int* factors) const {
  const std::size_t p = static_cast<std::size_t>(factors[0]);
  const std::size_t m = static_cast<std::size_t>(factors[1]);
  if (m == 1) {
    for (std::size_t q = 0; q < p; ++q) out[q] = in[q * fstride];
  } else {
    for (std::size_t q = 0; q < p; ++q) work(out + q * m, in + q * fstride, fstride * p, factors + 2);
  }
  butterfly(out, fstride, m, p);
}

void ComplexFft::butterfly(Complex* out, std::size_t fstride, std::size_t m, std::size_t p) const {
  Complex scratch[5];
  for (std::size_t u = 0; u < m; ++u) {
    for (std::size_t q = 0; q < p; ++q) scratch[q] = out[u + q * m];
    for (std::size_t q1 = 0; q1 < p; ++q1) {
      const std::size_t k = u + q1 * m;
      std::size_t tw = 0;
      Complex acc = scratch[0];
      for (std::size_t q = 1; q < p; ++q) {
        tw += fstride * k;
        if (tw >= n_) tw %= n_;
        acc += scratch[q] * twiddles_[tw];
      }
      out[k] = acc;
    }
  }
}

RealFft::RealFft(std::size_t n)
    : n_(n), half_(n / 2), super_twiddles_(n / 2 + 1), packed_(n / 2), spectrum_(n / 2) {
  if (n % 2 != 0) throw std::invalid_argument("real fft size must be even");
  const double pi = std::acos(-1.0);
  for (std::size_t k = 0; k <= n / 2; ++k) {
    const double phase = -2.0 * pi * static_cast<double>(k) / static_cast<double>(n);
    super_twiddles_[k] = Complex(static_cast<float>(std::cos(phase)), static_cast<float>(std::sin(phase)));
  }
}

void RealFft::forward(const float* in, Complex* out) {
  const std::size_t m = n_ / 2;
  for (std::size_t i = 0; i < m; ++i) packed_[i] = Complex(in[2 * i], in[2 * i + 1]);
  half_.forward(packed_.data(), spectrum_.data());
  // Z = E + iO with E, O the spectra of the even and odd samples.
  for (std::size_t k = 0; k <= m; ++k) {
    const Complex z = spectrum_[k == m ? 0 : k];
    const Complex zc = std::conj(spectrum_[k == 0 ? 0 : m - k]);
    const Complex even = 0.5f * (z + zc);
    const Complex odd = Complex(0.f, -0.5f) * (z - zc);
    out[k] = even + super_twiddles_[k] * odd;
  }
}

}  // namespace velk::vad
