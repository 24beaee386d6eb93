// The DeepFilterNet3 model as the streaming runner uses it: signal parameters
// from the model's config.ini and the weights of its three networks (encoder,
// ERB gain decoder, deep-filter coefficient decoder), read from the model
// archive (a gzip-compressed tar with config.ini, enc.opl, erb_dec.opl and
// df_dec.opl). A loaded model is immutable and shared by every runner
// instance cloned from it.
#pragma once

#include "util/result.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace velk::vi {

// The [df] and [deepfilternet] values the runner needs.
struct SignalParams {
  int sr = 48000;
  int fft_size = 960;
  int hop_size = 480;
  int nb_erb = 32;
  int nb_df = 96;
  float norm_tau = 1.0f;
  float lsnr_max = 35.0f;
  float lsnr_min = -15.0f;
  int min_nb_erb_freqs = 2;
  int df_order = 5;
  int df_lookahead = 2;
  int conv_lookahead = 2;
};

// One weight tensor, row major.
struct Tensor {
  std::vector<std::uint32_t> dims;
  std::vector<float> data;
  std::size_t size() const noexcept { return data.size(); }
};

using TensorMap = std::map<std::string, Tensor, std::less<>>;

struct Model {
  SignalParams params;
  std::vector<int> erb_widths;  // frequency bins per ERB band, summing to fft_size / 2 + 1
  TensorMap enc, erb_dec, df_dec;
};

// The archive built into the module.
std::span<const std::uint8_t> embedded_model_archive();

// Reads a model archive; the error text says what is wrong with it.
Result<std::shared_ptr<const Model>, std::string> load_model(std::span<const std::uint8_t> archive);

// How many times a model archive has been loaded successfully in this process.
std::uint64_t model_load_count();

// Band widths of the ERB filter bank for the given signal parameters.
std::vector<int> erb_band_widths(int sr, int fft_size, int nb_bands, int min_nb_freqs);

}  // namespace velk::vi
