/*
 * Converts between the caller's PCM (any supported rate, mono or interleaved stereo) and internal
 * stereo blocks, either through a libsamplerate converter or by plain copying when the caller's
 * rate equals kSampleRate. On the way in, step fills one block from caller input; mono input is
 * written into the block's second half and spread to interleaved stereo once the block is full. On
 * the way out, pop takes each block with take_block, which mixes it down in place for mono, then
 * drain hands that remainder out across as many calls as needed. Each converter is owned by an
 * SrcPtr that frees it with src_delete.
 */
#include "audio/resampler.hpp"

#include "util/log.hpp"

#include <samplerate.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace velk::audio {

namespace detail {

void SrcDeleter::operator()(SRC_STATE_tag* state) const noexcept {
  if (state) src_delete(state);
}

SrcPtr make_converter(int channels, std::string& error) {
  int err = 0;
  // On failure src_new returns null and sets err, whose text goes to the caller through `error`.
  SRC_STATE* state = src_new(SRC_SINC_MEDIUM_QUALITY, channels, &err);
  if (state == nullptr) {
    error = src_strerror(err);
    return nullptr;
  }
  return SrcPtr(state);
}

}  // namespace detail

// ---- ingress ----------------------------------------------------------------------

namespace {

// libsamplerate converts between rates at most 256 times apart: beyond that nothing comes out.
bool supported_rate(std::uint32_t rate, std::string& error) {
  if (rate >= kMinSampleRate && rate <= kMaxSampleRate) return true;
  error = "unsupported sample rate " + std::to_string(rate) + " Hz; must be in range " + std::to_string(kMinSampleRate) +
          "..=" + std::to_string(kMaxSampleRate);
  return false;
}

}  // namespace

std::optional<IngressResampler> IngressResampler::create(std::uint32_t rate, bool stereo, std::string& error) {
  if (!supported_rate(rate, error)) return std::nullopt;
  IngressResampler r;
  r.rate_ = rate;
  r.stereo_ = stereo;
  r.channels_ = stereo ? 2 : 1;
  // libsamplerate's src_ratio is output rate over input rate, so ingress divides the internal rate
  // by the caller's: 16000 Hz into 48000 Hz gives 3.0.
  r.ratio_ = static_cast<double>(kSampleRate) / static_cast<double>(rate);
  log::get("audio")->debug("creating ingress resampler with {} Hz (stereo: {})", rate, stereo);
  // Without a converter, step copies samples unchanged.
  if (rate != kSampleRate) {
    r.converter_ = detail::make_converter(static_cast<int>(r.channels_), error);
    if (!r.converter_) return std::nullopt;
  }
  // Mono fill starts at kBlockFrames, so mono samples land in the second half of the block, where
  // the expansion in step reads them.
  r.fill_ = r.start_fill();
  return r;
}

std::optional<Block> IngressResampler::step(std::span<const float>& input) {
  // libsamplerate may take more input than the output room it was given covers and keep it
  // inside; that part comes out of later calls, with or without new input. So a converter is
  // asked again after the input is used up, until it has nothing more to give.
  static const float kNoInput = 0.0f;
  // With a converter the loop is left only through a return, because the converter may still emit
  // held input after the caller's input is used up.
  while (!input.empty() || converter_) {
    std::size_t free = kBlockSamples - fill_;
    std::size_t consumed = 0;
    std::size_t produced = 0;
    if (!converter_) {
      // Rounds down to whole frames; for mono channels_ is 1 and nothing is dropped.
      std::size_t avail = input.size() - input.size() % channels_;
      produced = consumed = std::min(avail, free);
      std::memcpy(block_.samples.data() + fill_, input.data(), produced * sizeof(float));
    } else {
      SRC_DATA data{};
      // An empty span may carry no data pointer, so a static float's address is passed with
      // input_frames 0.
      data.data_in = input.empty() ? &kNoInput : input.data();
      data.data_out = block_.samples.data() + fill_;
      data.input_frames = static_cast<long>(input.size() / channels_);
      data.output_frames = static_cast<long>(free / channels_);
      data.end_of_input = 0;
      data.src_ratio = ratio_;
      // On error the rest of the input is dropped, but the partly filled block and fill_ are kept.
      if (src_process(converter_.get(), &data) != 0) {
        input = {};
        return std::nullopt;
      }
      // libsamplerate counts frames; multiplying by channels_ turns them into samples.
      consumed = static_cast<std::size_t>(data.input_frames_used) * channels_;
      produced = static_cast<std::size_t>(data.output_frames_gen) * channels_;
    }
    input = input.subspan(consumed);
    fill_ += produced;
    if (fill_ == kBlockSamples) {
      Block full = std::move(block_);
      // Walking i upward, each source s[kBlockFrames + i] is read before anything overwrites it:
      // with 960 frames, i = 0 reads s[960] and writes s[0] and s[1].
      if (!stereo_) {
        float* s = full.samples.data();
        for (std::size_t i = 0; i < kBlockFrames; ++i) {
          float v = s[kBlockFrames + i] * kMonoToStereoGain;
          s[2 * i] = v;
          s[2 * i + 1] = v;
        }
      }
      // block_ was moved out, so a fresh Block is needed before filling restarts.
      block_ = Block();
      fill_ = start_fill();
      return full;
    }
    if (consumed == 0 && produced == 0) {
      // Nothing held back, and at most a partial frame left (odd stereo input).
      input = {};
      return std::nullopt;
    }
  }
  // Reached only in pass-through, once the input is empty.
  return std::nullopt;
}

// ---- egress -----------------------------------------------------------------------

std::optional<EgressResampler> EgressResampler::create(std::uint32_t rate, bool stereo, std::string& error) {
  if (!supported_rate(rate, error)) return std::nullopt;
  EgressResampler r;
  r.rate_ = rate;
  r.stereo_ = stereo;
  r.channels_ = stereo ? 2 : 1;
  // The ratio is the inverse of ingress: internal rate in, caller's rate out.
  r.ratio_ = static_cast<double>(rate) / static_cast<double>(kSampleRate);
  log::get("audio")->debug("creating egress resampler with {} Hz (stereo: {})", rate, stereo);
  if (rate != kSampleRate) {
    r.converter_ = detail::make_converter(static_cast<int>(r.channels_), error);
    if (!r.converter_) return std::nullopt;
  }
  return r;
}

void EgressResampler::take_block(Block& block) {
  // The mixdown writes s[i] from s[2i] and s[2i+1], which are never below i, so going upward reads
  // every pair before it is overwritten. The per-channel factor is 1.4142135 × 0.5, about 0.707.
  if (!stereo_) {
    float* s = block.samples.data();
    for (std::size_t i = 0; i < kBlockFrames; ++i) {
      s[i] = (s[2 * i] * kStereoToMonoGain + s[2 * i + 1] * kStereoToMonoGain) * 0.5f;
    }
    // total_ counts the samples of the remainder that drain will hand out: 960 mono or 1920 stereo
    // samples for a 960-frame block.
    total_ = kBlockFrames;
  } else {
    total_ = kBlockSamples;
  }
  consumed_ = 0;
  rem_ = std::move(block);
}

bool EgressResampler::drain(std::span<float> out, std::size_t usable, std::size_t& filled, std::string& error) {
  // Requires rem_ to hold a block; pop calls drain only when a remainder exists or right after
  // take_block.
  const float* in = rem_->samples.data() + consumed_;
  std::size_t avail = total_ - consumed_;
  std::size_t free = usable - filled;
  if (!converter_) {
    std::size_t n = std::min(avail, free);
    if (n > 0) std::memcpy(out.data() + filled, in, n * sizeof(float));  // out may be empty (no data pointer)
    consumed_ += n;
    filled += n;
  } else {
    SRC_DATA data{};
    data.data_in = in;
    data.data_out = out.data() + filled;
    data.input_frames = static_cast<long>(avail / channels_);
    data.output_frames = static_cast<long>(free / channels_);
    data.end_of_input = 0;
    data.src_ratio = ratio_;
    int err = src_process(converter_.get(), &data);
    // After an error the remainder is discarded, so the next pop starts with a fresh block.
    if (err != 0) {
      error = src_strerror(err);
      rem_.reset();
      consumed_ = total_ = 0;
      return false;
    }
    std::size_t used = static_cast<std::size_t>(data.input_frames_used) * channels_;
    std::size_t gen = static_cast<std::size_t>(data.output_frames_gen) * channels_;
    consumed_ += used;
    filled += gen;
    // Catches a converter that gets input and output room yet moves nothing; returning true there
    // would let pop keep pulling blocks without filling `out`.
    if (used == 0 && gen == 0 && avail > 0 && free > 0) {
      error = "resampler made no progress";
      rem_.reset();
      consumed_ = total_ = 0;
      return false;
    }
  }
  // Once all of the remainder has been handed to the converter it is released and remainder()
  // becomes 0, though the converter may still hold some of it for later output.
  if (consumed_ >= total_) {
    rem_.reset();
    consumed_ = total_ = 0;
  }
  return true;
}

}  // namespace velk::audio
