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
#include <memory>
#include <optional>
#include <vector>

using namespace velk::audio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFrames = 500;  // 10 s of audio per round
constexpr int kRounds = 3;
constexpr int kEncodeRounds = 7;
constexpr int kDecodeRounds = 21;

std::vector<float> mono_signal() {
  std::vector<float> s(static_cast<std::size_t>(kFrames) * 960);
  for (std::size_t i = 0; i < s.size(); ++i) {
    float t = static_cast<float>(i) / 48000.0f;
    s[i] = 0.3f * std::sin(2.0f * 3.14159265f * 180.0f * t) * (0.6f + 0.4f * std::sin(2.0f * 3.14159265f * 4.0f * t)) +
           0.05f * std::sin(2.0f * 3.14159265f * 1900.0f * t);
  }
  return s;
}

// Each round runs the whole stream through ours and then through the baseline
// (the other way round every second round), timing every frame on its own; each
// frame's best time over the rounds counts, so load that comes and goes on a
// shared machine slows neither side's figure. (Taking turns frame by frame would
// let each side evict the other's state from the caches.) `setup()` makes fresh
// codecs for a round; `ours(f)` and `raw(f)` process frame f. Returns ns per frame.
template <class Setup, class Ours, class Raw>
std::pair<double, double> best_ns_per_frame(int rounds, Setup&& setup, Ours&& ours, Raw&& raw) {
  std::vector<double> best_ours(kFrames, 1e300), best_raw(kFrames, 1e300);
  auto run = [](auto&& step, std::vector<double>& best) {
    for (int f = 0; f < kFrames; ++f) {
      auto t0 = Clock::now();
      step(f);
      double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
      auto i = static_cast<std::size_t>(f);
      best[i] = std::min(best[i], ns);
    }
  };
  for (int r = 0; r < rounds; ++r) {
    setup();
    if (r % 2 == 0) {
      run(ours, best_ours);
      run(raw, best_raw);
    } else {
      run(raw, best_raw);
      run(ours, best_ours);
    }
  }
  double sum_ours = 0, sum_raw = 0;
  for (std::size_t i = 0; i < best_ours.size(); ++i) {
    sum_ours += best_ours[i];
    sum_raw += best_raw[i];
  }
  return {sum_ours / kFrames, sum_raw / kFrames};
}

// A raw libopus encoder with the default voice settings: one channel for the mono source.
// With `copies`, the settings our encoder uses while it sends every datagram twice.
OpusEncoder* raw_encoder(bool copies = false) {
  int err = 0;
  OpusEncoder* e = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  const EncoderConfig defaults;
  const auto bitrate = copies ? Redundancy::bitrate(defaults.bitrate) : defaults.bitrate;
  const auto loss = copies ? Redundancy::kFecPerc : defaults.packet_loss_perc;
  if (err != OPUS_OK || configure_opus_encoder(e, true, bitrate, loss) != OPUS_OK) std::abort();
  return e;
}

}  // namespace

int main() {
  const auto mono = mono_signal();
  // The one channel the encoder codes for mono input (its level spread over two channels), for the raw baseline.
  std::vector<float> mid(mono.size());
  for (std::size_t i = 0; i < mono.size(); ++i) mid[i] = mono[i] * 0.70710677f;

  // ---- encoder ----
  std::vector<std::vector<std::uint8_t>> datagrams(kFrames);
  std::vector<std::vector<std::uint8_t>> packets(kFrames);
  std::optional<Encoder> enc;
  std::unique_ptr<OpusEncoder, OpusEncoderDeleter> raw_enc_state;
  std::vector<std::uint8_t> enc_out(2048);
  auto [ours_enc, raw_enc] = best_ns_per_frame(
      kEncodeRounds,
      [&]() {
        enc.emplace(std::move(Encoder::create(0, EncoderConfig{})).value());
        raw_enc_state.reset(raw_encoder());
      },
      [&](int f) {
        enc->push(std::span<const float>(mono.data() + static_cast<std::size_t>(f) * 960, 960));
        while (auto n = std::move(enc->pop(enc_out)).value())
          datagrams[static_cast<std::size_t>(f)].assign(enc_out.begin(), enc_out.begin() + *n);
      },
      [&](int f) {
        std::uint8_t out[1270];
        int n = opus_encode_float(raw_enc_state.get(), mid.data() + static_cast<std::size_t>(f) * 960, 960, out, 1270);
        packets[static_cast<std::size_t>(f)].assign(out, out + n);
      });
  std::printf("encoder push+pop per 20 ms frame: %.0f ns; raw opus_encode_float: %.0f ns; ratio %.3f (goal <= 1.10)\n",
              ours_enc, raw_enc, ours_enc / raw_enc);
  {
    // Redundancy on: every datagram also kept and sent again two blocks later.
    std::size_t copies = 0;
    auto [ours_red, raw_red] = best_ns_per_frame(
        kEncodeRounds,
        [&]() {
          enc.emplace(std::move(Encoder::create(0, EncoderConfig{})).value());
          if (!enc->pin_redundancy(true)) std::abort();
          raw_enc_state.reset(raw_encoder(true));
        },
        [&](int f) {
          enc->push(std::span<const float>(mono.data() + static_cast<std::size_t>(f) * 960, 960));
          while (auto n = std::move(enc->pop(enc_out)).value()) copies += *n > 0;
        },
        [&](int f) {
          std::uint8_t out[1270];
          if (opus_encode_float(raw_enc_state.get(), mid.data() + static_cast<std::size_t>(f) * 960, 960, out, 1270) <= 0)
            std::abort();
        });
    std::printf("  with copies (%zu datagrams a round): %.0f ns; raw at the same settings: %.0f ns; ratio %.3f "
                "(goal <= 1.10)\n",
                copies / kEncodeRounds, ours_red, raw_red, ours_red / raw_red);
  }

  // ---- decoder ----
  std::optional<Decoder> dec;
  std::unique_ptr<OpusDecoder, OpusDecoderDeleter> raw_dec_state;
  std::vector<float> dec_out(1920), raw_out(1920);
  auto reset_decoders = [&]() {
    dec.emplace(std::move(Decoder::create(48000, true, std::nullopt)).value());
    int err = 0;
    raw_dec_state.reset(opus_decoder_create(48000, 2, &err));
    configure_opus_decoder(raw_dec_state.get());  // the same decoder settings as ours
  };
  auto raw_decode = [&](int f) {
    const auto& p = packets[static_cast<std::size_t>(f)];
    if (opus_decode_float(raw_dec_state.get(), p.data(), static_cast<opus_int32>(p.size()), raw_out.data(), 960, 0) !=
        960)
      std::abort();
  };
  auto [ours_dec, raw_dec] = best_ns_per_frame(
      kDecodeRounds,
      reset_decoders,
      [&](int f) {
        (void)dec->push(datagrams[static_cast<std::size_t>(f)]);
        (void)dec->pop(dec_out);
      },
      raw_decode);
  std::printf("decoder push+pop per 20 ms frame: %.0f ns; raw opus_decode_float: %.0f ns; ratio %.3f (goal <= 1.15)\n",
              ours_dec, raw_dec, ours_dec / raw_dec);
  {
    // Every datagram arriving twice (the copy dropped as a duplicate) against raw decoding once.
    auto [ours_dup, raw_dup] = best_ns_per_frame(
        kDecodeRounds,
        reset_decoders,
        [&](int f) {
          (void)dec->push(datagrams[static_cast<std::size_t>(f)]);
          if (f >= 2) (void)dec->push(datagrams[static_cast<std::size_t>(f - 2)]);
          (void)dec->pop(dec_out);
        },
        raw_decode);
    std::printf("  with every datagram twice: %.0f ns; raw: %.0f ns; ratio %.3f (goal <= 1.15)\n", ours_dup, raw_dup,
                ours_dup / raw_dup);
  }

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
