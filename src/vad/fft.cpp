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

namespace {

// Plain complex product (std::complex's operator* checks for NaN/inf overflow,
// which costs a library call per product).
inline Complex cmul(Complex a, Complex b) {
  return Complex(a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real());
}

}  // namespace

void ComplexFft::butterfly(Complex* out, std::size_t fstride, std::size_t m, std::size_t p) const {
  const Complex* tw = twiddles_.data();
  if (p == 2) {
    for (std::size_t k = 0; k < m; ++k) {
      const Complex t = cmul(out[m + k], tw[k * fstride]);
      out[m + k] = out[k] - t;
      out[k] += t;
    }
    return;
  }
  if (p == 4) {
    for (std::size_t k = 0; k < m; ++k) {
      Complex* f = out + k;
      const Complex s0 = cmul(f[m], tw[k * fstride]);
      const Complex s1 = cmul(f[2 * m], tw[2 * k * fstride]);
      const Complex s2 = cmul(f[3 * m], tw[3 * k * fstride]);
      const Complex s5 = f[0] - s1;
      const Complex s3 = s0 + s2;
      const Complex s4 = s0 - s2;
      const Complex f0 = f[0] + s1;
      f[2 * m] = f0 - s3;
      f[0] = f0 + s3;
      f[m] = Complex(s5.real() + s4.imag(), s5.imag() - s4.real());
      f[3 * m] = Complex(s5.real() - s4.imag(), s5.imag() + s4.real());
    }
    return;
  }
  if (p == 3) {
    const float epi3 = tw[fstride * m].imag();  // sin(-2 pi / 3)
    for (std::size_t k = 0; k < m; ++k) {
      Complex* f = out + k;
      const Complex s1 = cmul(f[m], tw[k * fstride]);
      const Complex s2 = cmul(f[2 * m], tw[2 * k * fstride]);
      const Complex s3 = s1 + s2;
      const Complex s0 = (s1 - s2) * epi3;
      const Complex fm = f[0] - 0.5f * s3;
      f[0] += s3;
      f[2 * m] = Complex(fm.real() + s0.imag(), fm.imag() - s0.real());
      f[m] = Complex(fm.real() - s0.imag(), fm.imag() + s0.real());
    }
    return;
  }
  // p == 5
  const Complex ya = tw[fstride * m];      // e^{-2 pi i / 5}
  const Complex yb = tw[2 * fstride * m];  // e^{-4 pi i / 5}
  for (std::size_t u = 0; u < m; ++u) {
    Complex* f = out + u;
    const Complex s0 = f[0];
    const Complex s1 = cmul(f[m], tw[u * fstride]);
    const Complex s2 = cmul(f[2 * m], tw[2 * u * fstride]);
    const Complex s3 = cmul(f[3 * m], tw[3 * u * fstride]);
    const Complex s4 = cmul(f[4 * m], tw[4 * u * fstride]);
    const Complex s7 = s1 + s4, s10 = s1 - s4, s8 = s2 + s3, s9 = s2 - s3;
    f[0] = s0 + s7 + s8;
    const Complex s5(s0.real() + s7.real() * ya.real() + s8.real() * yb.real(),
                     s0.imag() + s7.imag() * ya.real() + s8.imag() * yb.real());
    const Complex s6(s10.imag() * ya.imag() + s9.imag() * yb.imag(),
                     -s10.real() * ya.imag() - s9.real() * yb.imag());
    f[m] = s5 - s6;
    f[4 * m] = s5 + s6;
    const Complex s11(s0.real() + s7.real() * yb.real() + s8.real() * ya.real(),
                      s0.imag() + s7.imag() * yb.real() + s8.imag() * ya.real());
    const Complex s12(-s10.imag() * yb.imag() + s9.imag() * ya.imag(),
                      s10.real() * yb.imag() - s9.real() * ya.imag());
    f[2 * m] = s11 + s12;
    f[3 * m] = s11 - s12;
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
    const Complex d = z - zc;
    const Complex odd(0.5f * d.imag(), -0.5f * d.real());  // (z - zc) / 2i
    out[k] = even + cmul(super_twiddles_[k], odd);
  }
}

}  // namespace velk::vad
