// Cost of the voice activity detector and effect, and a probe for the
// quality evaluation (bench/vad_eval.py).
//
//   bench_vad [MODEL]              cost per 10 ms frame of process_frame against the
//                                  frame analysis alone, and per 20 ms block of the effect,
//                                  with MODEL ("default", "reference" or a file as below)
//   bench_vad --probe IN OUT [MODEL]
//                                  IN: f32 mono 48000 Hz samples in 16-bit range;
//                                  OUT: one f32 speech probability per 480 samples;
//                                  MODEL: "default", "reference" (RNNoise) or a file
//                                  of int8 weights (scripts/train-vad-model --blob)
//   bench_vad --features IN OUT    OUT: per 480 samples, 43 f32: 1 when the frame
//                                  reached the network (0 for silence), then the
//                                  42 features (the training input)
#include "audio/vad_effect.hpp"
#include "vad/vad.hpp"

#include <algorithm>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <vector>

namespace {

// Reads the whole file as native floats; trailing bytes short of a full float are dropped, and ok
// is false only when the file cannot be opened.
std::vector<float> read_samples(const char* path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  if (!ok) {
    std::fprintf(stderr, "cannot read %s\n", path);
    return {};
  }
  std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples(raw.size() / sizeof(float));
  std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
  return samples;
}

// Success reflects the stream state after the write, so an open or write failure both return
// false.
bool write_floats(const char* path, const std::vector<float>& v) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  return static_cast<bool>(out);
}

// Null or "default" selects the built-in model, "reference" the reference one; anything else is
// read as an int8 blob, and a read or parse error is reported and gives nullptr.
std::shared_ptr<const velk::vad::RnnModel> load_model(const char* name) {
  if (name == nullptr || std::strcmp(name, "default") == 0) return velk::vad::default_model();
  if (std::strcmp(name, "reference") == 0) return velk::vad::reference_model();
  std::ifstream in(name, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", name);
    return nullptr;
  }
  std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    return std::make_shared<const velk::vad::RnnModel>(
        velk::vad::model_from_blob(reinterpret_cast<const std::int8_t*>(raw.data()), raw.size()));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
    return nullptr;
  }
}

// Both inputs are loaded before either is checked, so both errors get reported.
int probe(const char* in_path, const char* out_path, const char* model_name) {
  bool ok = false;
  const auto samples = read_samples(in_path, ok);
  auto model = load_model(model_name);
  if (!ok || !model) return 1;
  auto vad = velk::vad::VadState::with_model(std::move(model));
  std::vector<float> probs;
  // Only whole frames are processed: with 480-sample frames, 1000 samples give 2 probabilities and
  // the last 40 are ignored.
  for (std::size_t off = 0; off + velk::vad::kFrameSize <= samples.size(); off += velk::vad::kFrameSize)
    probs.push_back(vad.process_frame(samples.data() + off, velk::vad::kFrameSize));
  return write_floats(out_path, probs) ? 0 : 1;
}

int features(const char* in_path, const char* out_path) {
  bool ok = false;
  const auto samples = read_samples(in_path, ok);
  if (!ok) return 1;
  // Default state: features need no model choice.
  velk::vad::VadState vad;
  std::vector<float> out;
  for (std::size_t off = 0; off + velk::vad::kFrameSize <= samples.size(); off += velk::vad::kFrameSize) {
    const bool voiced = vad.compute_features(samples.data() + off);
    out.push_back(voiced ? 1.f : 0.f);
    // Each frame writes 1 + features().size() floats, the flag first.
    out.insert(out.end(), vad.features().begin(), vad.features().end());
  }
  return write_floats(out_path, out) ? 0 : 1;
}

// Voiced-like test signal with some noise, in 16-bit range.
std::vector<float> test_signal(std::size_t frames) {
  std::vector<float> s(frames * velk::vad::kFrameSize);
  // Fixed seed, so every run times the same signal.
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.f, 300.f);
  double phase = 0, y1 = 0, y2 = 0;
  // Two-pole resonator near 700 Hz: pole radius 0.995, a1 = 2r·cos(ω), a2 = -r².
  const double r = 0.995, a1 = 2 * r * std::cos(2 * M_PI * 700 / 48000.0), a2 = -r * r;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The pulse rate drifts between 110 and 150 per second; when phase passes 1 it wraps and a
    // 2000-high impulse excites the resonator.
    phase += (130 + 20 * std::sin(i / 20000.0)) / 48000.0;
    const double pulse = phase >= 1 ? (phase -= 1, 2000.0) : 0.0;
    const double y = pulse + a1 * y1 + a2 * y2;
    y2 = y1;
    y1 = y;
    s[i] = static_cast<float>(y) + noise(rng);
  }
  return s;
}

// CPU time of this thread, so that other load on the machine counts less.
double thread_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e9 + ts.tv_nsec;
}

// Seven rounds over the same calls, keeping the fastest per-call thread CPU time; state in f
// carries across rounds while i restarts at 0.
template <class F>
double best_ns_per_call(std::size_t calls, F&& f) {
  double best = 1e300;
  for (int round = 0; round < 7; ++round) {
    const double t0 = thread_ns();
    for (std::size_t i = 0; i < calls; ++i) f(i);
    const double ns = (thread_ns() - t0) / calls;
    best = std::min(best, ns);
  }
  return best;
}

int timing(const char* model_name) {
  auto model = load_model(model_name);
  if (!model) return 1;
  constexpr std::size_t kFrames = 2000;
  const auto signal = test_signal(kFrames);
  const float* s = signal.data();
  // Folding each result into a volatile keeps the calls from being optimized away.
  volatile float sink = 0;

  // Separate states, so timing one path never advances the other's history.
  auto features_only = velk::vad::VadState::with_model(model);
  auto full = velk::vad::VadState::with_model(model);
  const double features_ns = best_ns_per_call(kFrames, [&](std::size_t i) {
    sink = sink + features_only.compute_features(s + i * velk::vad::kFrameSize);
  });
  const double frame_ns = best_ns_per_call(kFrames, [&](std::size_t i) {
    sink = sink + full.process_frame(s + i * velk::vad::kFrameSize, velk::vad::kFrameSize);
  });

  // Half as many blocks as frames; each block copies kBlockFrames samples into both interleaved
  // channels, scaled from 16-bit range to about [-1, 1).
  std::vector<velk::audio::Block> blocks(kFrames / 2);
  for (std::size_t b = 0; b < blocks.size(); ++b)
    for (std::size_t i = 0; i < velk::audio::kBlockFrames; ++i)
      blocks[b].samples[2 * i] = blocks[b].samples[2 * i + 1] = s[b * velk::audio::kBlockFrames + i] / 32768.f;
  velk::audio::VadProcessor effect(velk::audio::VadProcessorConfig{}, model);
  std::optional<velk::audio::Block> slot;
  const double block_ns = best_ns_per_call(blocks.size(), [&](std::size_t b) {
    // Refilling the slot each call also restores the block the previous call consumed.
    slot = blocks[b];  // the copy is part of what a caller pays too
    effect.process(slot);
  });

  std::printf("model: %s, GRU %d\n", model_name ? model_name : "default", model->gru_size());
  std::printf("vad frame analysis only:   %8.2f us per 10 ms frame\n", features_ns / 1000);
  std::printf("vad process_frame:         %8.2f us per 10 ms frame (goal <= 150 us)\n", frame_ns / 1000);
  // With frame 120 us and features 100 us this prints 16.67 %.
  std::printf("network share:             %8.2f %% of the frame\n",
              100.0 * (frame_ns - features_ns) / frame_ns);
  std::printf("ratio process_frame/features: %5.3f (goal <= 1.3)\n", frame_ns / features_ns);
  // A factor of 1.000 means one effect block costs exactly two process_frame calls.
  std::printf("vad effect:                %8.2f us per 20 ms block (%.3f x two frames)\n", block_ns / 1000,
              block_ns / (2 * frame_ns));
  return 0;
}

}  // namespace

// --probe takes two or three arguments and --features exactly two; everything else falls through
// to timing or usage.
int main(int argc, char** argv) {
  if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "--probe") == 0)
    return probe(argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
  if (argc == 4 && std::strcmp(argv[1], "--features") == 0) return features(argv[2], argv[3]);
  // A lone argument starting with '-' is an unknown option, or --probe/--features with the wrong
  // count, and gets the usage text.
  if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
    std::fprintf(stderr,
                 "usage: %s [default|reference|MODEL_FILE | --probe IN OUT [default|reference|MODEL_FILE] | "
                 "--features IN OUT]\n",
                 argv[0]);
    return 2;
  }
  // With no argument the timing uses the default model.
  return timing(argc == 2 ? argv[1] : nullptr);
}
