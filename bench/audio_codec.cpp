// Encoder and decoder cost per 20 ms frame against raw libopus with the same
// settings and frames (the default voice configuration: a mono source coded as
// one channel), and jitter buffer push/pop cost against its queue depth.
// Prints each figure and its ratio to the baseline measured in the same run.
#include "audio/decoder.hpp"
#include "audio/encoder.hpp"
#include "audio/jitter.hpp"

#include <opus/opus.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace velk::audio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFrames = 500;  // 10 s of audio per round
constexpr int kRounds = 3;
constexpr int kPairedRounds = 7;
constexpr int kDecodePasses = 20;  // decoding is cheap: each round decodes the stream this many times

std::vector<float> mono_signal() {
  std::vector<float> s(static_cast<std::size_t>(kFrames) * 960);
  for (std::size_t i = 0; i < s.size(); ++i) {
    float t = static_cast<float>(i) / 48000.0f;
    s[i] = 0.3f * std::sin(2.0f * 3.14159265f * 180.0f * t) * (0.6f + 0.4f * std::sin(2.0f * 3.14159265f * 4.0f * t)) +
           0.05f * std::sin(2.0f * 3.14159265f * 1900.0f * t);
  }
  return s;
}

template <class F>
double ns_per_frame(F&& round, int frames) {
  auto t0 = Clock::now();
  round();
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / frames;
}

// The best of kPairedRounds rounds of each, ours and the baseline taking turns, so
// that a machine whose load changes during the run slows both alike.
template <class Ours, class Raw>
std::pair<double, double> best_ns_per_frame(Ours&& ours, Raw&& raw, int frames = kFrames) {
  double best_ours = 1e300, best_raw = 1e300;
  for (int r = 0; r < kPairedRounds; ++r) {
    best_ours = std::min(best_ours, ns_per_frame(ours, frames));
    best_raw = std::min(best_raw, ns_per_frame(raw, frames));
  }
  return {best_ours, best_raw};
}

// A raw libopus encoder with the default voice settings: one channel for the mono source.
OpusEncoder* raw_encoder() {
  int err = 0;
  OpusEncoder* e = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  const EncoderConfig defaults;
  if (err != OPUS_OK ||
      configure_opus_encoder(e, true, defaults.bitrate, defaults.packet_loss_perc) != OPUS_OK)
    std::abort();
  return e;
}

}  // namespace

int main() {
  const auto mono = mono_signal();
  // The one channel the encoder codes for mono input (its level spread over two channels), for the raw baseline.
  std::vector<float> mid(mono.size());
  for (std::size_t i = 0; i < mono.size(); ++i) mid[i] = mono[i] * 0.70710677f;

  // ---- encoder ----
  std::vector<std::vector<std::uint8_t>> datagrams;
  std::vector<std::vector<std::uint8_t>> packets;
  auto [ours_enc, raw_enc] = best_ns_per_frame([&]() {
    EncoderConfig c;
    auto enc = std::move(Encoder::create(0, c)).value();
    std::vector<std::uint8_t> out(2048);
    datagrams.clear();
    for (int f = 0; f < kFrames; ++f) {
      enc.push(std::span<const float>(mono.data() + static_cast<std::size_t>(f) * 960, 960));
      while (auto n = std::move(enc.pop(out)).value()) datagrams.emplace_back(out.begin(), out.begin() + *n);
    }
  }, [&]() {
    OpusEncoder* e = raw_encoder();
    std::vector<std::uint8_t> out(1270);
    packets.clear();
    for (int f = 0; f < kFrames; ++f) {
      int n = opus_encode_float(e, mid.data() + static_cast<std::size_t>(f) * 960, 960, out.data(), 1270);
      packets.emplace_back(out.begin(), out.begin() + n);
    }
    opus_encoder_destroy(e);
  });
  std::printf("encoder push+pop per 20 ms frame: %.0f ns; raw opus_encode_float: %.0f ns; ratio %.3f (goal <= 1.10)\n",
              ours_enc, raw_enc, ours_enc / raw_enc);

  // ---- decoder ----
  auto [ours_dec, raw_dec] = best_ns_per_frame([&]() {
    for (int pass = 0; pass < kDecodePasses; ++pass) {
      auto dec = std::move(Decoder::create(48000, true, std::nullopt)).value();
      std::vector<float> out(1920);
      for (const auto& d : datagrams) {
        (void)dec.push(d);
        (void)dec.pop(out);
      }
    }
  }, [&]() {
    for (int pass = 0; pass < kDecodePasses; ++pass) {
      int err = 0;
      OpusDecoder* d = opus_decoder_create(48000, 2, &err);
      configure_opus_decoder(d);  // the same decoder settings as ours
      std::vector<float> out(1920);
      for (const auto& p : packets) {
        if (opus_decode_float(d, p.data(), static_cast<opus_int32>(p.size()), out.data(), 960, 0) != 960)
          std::abort();
      }
      opus_decoder_destroy(d);
    }
  }, kFrames * kDecodePasses);
  std::printf("decoder push+pop per 20 ms frame: %.0f ns; raw opus_decode_float: %.0f ns; ratio %.3f (goal <= 1.15)\n",
              ours_dec, raw_dec, ours_dec / raw_dec);

  // ---- jitter buffer: cost per push+pop at a steady queue depth ----
  auto payload = std::make_shared<const std::vector<std::uint8_t>>(80, 0x55);
  auto jitter_cost = [&](std::size_t depth) {
    constexpr int kOps = 200000;
    double best = 1e300;
    for (int r = 0; r < kRounds; ++r) {
      JitterBuffer jb;
      std::uint32_t tp = 1000, seq = 0;
      auto push_next = [&]() {
        JitterEntry e;
        e.payload = payload;
        e.time_point = tp;
        e.sequence_number = seq++;
        tp += 1800;
        jb.push(std::move(e));
      };
      while (jb.slot_count() < depth) push_next();
      std::size_t ops = 0;
      auto t0 = Clock::now();
      for (int i = 0; i < kOps; ++i) {
        while (jb.slot_count() < depth) {
          push_next();
          ++ops;
        }
        (void)jb.pop();
        ++ops;
      }
      double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(ops);
      if (ns < best) best = ns;
    }
    return best;
  };
  double shallow = jitter_cost(3);
  for (std::size_t depth : {10u, 50u, 99u}) {
    double deep = jitter_cost(depth);
    std::printf("jitter buffer per push or pop with %zu queued slots: %.1f ns; with 3: %.1f ns; ratio %.2f (goal: flat)\n",
                depth, deep, shallow, deep / shallow);
  }
  return 0;
}
