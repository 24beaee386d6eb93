// Effect pipelines fed arbitrary float bit patterns (NaN, infinities, huge,
// subnormal and ordinary values): whatever comes in, no effect may fail or
// stay off, and nothing leaving a pipeline may be non-finite. The first byte
// picks the pipeline: bit 0 audio processing, bit 1 voice isolation, bit 2
// voice activity (each of the seven combinations is its own pipeline, kept
// across inputs so that state carried from earlier inputs is exercised too;
// none: the cleaning alone);
// bit 3 sends the samples through an encoder's push at 44100 Hz instead, with
// every effect in its pipeline. The rest is read as native floats, repeated
// to fill a block.
#include "audio/apm_effect.hpp"
#include "audio/encoder.hpp"
#include "audio/pipeline.hpp"
#include "audio/vad_effect.hpp"
#include "audio/vi_effect.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace velk::audio;

BasicConfig apm_config() {
  BasicConfig c;
  c.echo_canceller_enabled = true;
  c.high_pass_filter_enabled = true;
  c.noise_suppression_level = NoiseSuppressionLevel::High;
  c.gain_controller_version = GainControllerVersion::V2;
  return c;
}

void add_effects(Pipeline& p, unsigned mask) {
  std::string error;
  if (mask & 1) {
    auto apm = ApmEffect::create(48000, true, apm_config(), error);
    if (!apm || !p.insert(p.len(), std::move(apm)).ok()) std::abort();
  }
  if ((mask & 2) && !insert_vi(p, p.len(), true, 100.0f).ok()) std::abort();
  if (mask & 4) {
    VadProcessorConfig c;
    c.volume_gate = SensitivityRange{-40.0f, -50.0f};
    if (!p.insert(p.len(), std::make_unique<VadProcessor>(c)).ok()) std::abort();
  }
}

// Every effect still runs: none is marked failed, voice isolation is on.
void check_dump(const nlohmann::json& dump) {
  for (const auto& e : dump) {
    if (e.value("failed", false)) std::abort();
    if (e.contains("status") && e["status"] != "ok") std::abort();
  }
}

void check_finite(const float* s, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(s[i])) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::array<std::unique_ptr<Pipeline>, 8> pipelines;
  static Encoder* encoder = nullptr;
  if (size == 0) return 0;
  const unsigned selector = data[0];
  const std::size_t count = (size - 1) / sizeof(float);
  std::vector<float> input(count);
  if (count) std::memcpy(input.data(), data + 1, count * sizeof(float));

  if (selector & 8) {
    if (!encoder) {
      EncoderConfig config;
      config.sample_rate = 44100;
      config.stereo = true;
      auto enc = Encoder::create(7, config);
      if (!enc) std::abort();
      encoder = new Encoder(std::move(enc).value());
      add_effects(*encoder->pipeline(), 7);
    }
    // About one block of input (882 frames at 44100 Hz), repeated.
    std::vector<float> samples(1764);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = count ? input[i % count] : 0.0f;
    encoder->push(samples);
    std::array<std::uint8_t, 1500> out{};
    while (encoder->queued_blocks() > 0)
      if (!encoder->pop(out)) std::abort();
    check_dump(encoder->pipeline()->dump());
    return 0;
  }

  const unsigned mask = selector & 7;
  if (mask == 0) {  // no effect: the cleaning alone
    Block block;
    for (std::size_t i = 0; i < kBlockSamples; ++i) block.samples[i] = count ? input[i % count] : 0.0f;
    const SampleCounts c = clean_samples(block.samples);
    if (!samples_clean(block.samples) || c.bad() + c.subnormal > kBlockSamples) std::abort();
    return 0;
  }
  if (!pipelines[mask]) {
    pipelines[mask] = std::make_unique<Pipeline>();
    add_effects(*pipelines[mask], mask);
  }
  Block block;
  for (std::size_t i = 0; i < kBlockSamples; ++i) block.samples[i] = count ? input[i % count] : 0.0f;
  auto r = pipelines[mask]->process(std::move(block));
  if (!r) std::abort();
  if (*r) check_finite((*r)->data(), kBlockSamples);
  check_dump(pipelines[mask]->dump());
  return 0;
}
