// Real FFT of the analysis window: a mixed-radix complex FFT of half the length
// on the even/odd packed input, then a split into the spectrum of the real signal.
#pragma once

#include <complex>
#include <cstddef>
#include <vector>

namespace velk::vad {

using Complex = std::complex<float>;

// Unscaled forward complex FFT of any length whose factors are 2, 3, 4 and 5.
class ComplexFft {
 public:
  explicit ComplexFft(std::size_t n);
  std::size_t size() const { return n_; }
  // out[k] = sum_n in[n] e^{-2 pi i k n / N}; `in` and `out` must not overlap.
  void forward(const Complex* in, Complex* out) const;

 private:
  void work(Complex* out, const Complex* in, std::size_t fstride, const int* factors) const;
  void butterfly(Complex* out, std::size_t fstride, std::size_t m, std::size_t p) const;

  std::size_t n_;
  std::vector<int> factors_;  // pairs (p, m)
  std::vector<Complex> twiddles_;
};

// Forward transform of n real samples (n even), giving bins 0..n/2, unscaled.
class RealFft {
 public:
  explicit RealFft(std::size_t n);
  std::size_t size() const { return n_; }
  // `out` receives n/2 + 1 bins.
  void forward(const float* in, Complex* out);

 private:
  std::size_t n_;
  ComplexFft half_;
  std::vector<Complex> super_twiddles_;  // e^{-2 pi i k / n}, k = 0..n/2
  std::vector<Complex> packed_, spectrum_;
};

}  // namespace velk::vad
