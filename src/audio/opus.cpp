/*
 * Wraps libopus for 48 kHz audio in 20 ms blocks. AudioEncoder::create checks the channel count,
 * creates the library encoder, applies configure_opus_encoder and then seeds the stream counters
 * with random values. encode may first mix the block down to mono, and it writes into one output
 * buffer that every call reuses, so a returned payload span is overwritten by the next encode.
 * OpusFrameDecoder always decodes to two channels. Each dump_opus reads the live settings back as
 * JSON, with null for any query the library refuses.
 */
#include "audio/opus.hpp"

#include <fmt/format.h>
#include <opus/opus.h>

#include <random>

namespace velk::audio {

namespace {

// Each thread seeds its generator once from random_device. It supplies the random starting SSRC,
// time point and sequence number of every encoder.
std::uint32_t random_u32() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<std::uint32_t>(rng());
}

// Runs a getter ctl into a local integer and gives null when the library returns an error, so a
// dump still has the key when a query is unsupported.
template <class Get>
nlohmann::json query_int(Get get) {
  opus_int32 v = 0;
  if (get(&v) != OPUS_OK) return nullptr;
  return v;
}

template <class Get>
nlohmann::json query_bool(Get get) {
  opus_int32 v = 0;
  if (get(&v) != OPUS_OK) return nullptr;
  return v != 0;
}

}  // namespace

std::string opus_error_text(int code) { return opus_strerror(code); }

// Maps the library's bandwidth constants to names. Any other value, including an error result
// passed in, yields JSON null.
nlohmann::json opus_bandwidth_name(int bandwidth) {
  switch (bandwidth) {
    case OPUS_AUTO: return "Auto";
    case OPUS_BANDWIDTH_NARROWBAND: return "Narrowband";
    case OPUS_BANDWIDTH_MEDIUMBAND: return "Mediumband";
    case OPUS_BANDWIDTH_WIDEBAND: return "Wideband";
    case OPUS_BANDWIDTH_SUPERWIDEBAND: return "Superwideband";
    case OPUS_BANDWIDTH_FULLBAND: return "Fullband";
    default: return nullptr;
  }
}

void OpusEncoderDeleter::operator()(OpusEncoder* e) const noexcept { opus_encoder_destroy(e); }
void OpusDecoderDeleter::operator()(OpusDecoder* d) const noexcept { opus_decoder_destroy(d); }

// ---- encoder ----------------------------------------------------------------------------

int configure_opus_encoder(OpusEncoder* raw, bool application_voip, std::uint32_t bitrate,
                           std::uint32_t packet_loss_perc) {
  // The error from the first attempt is discarded. Only a refusal of the fallback value 1 aborts
  // configuration.
  if (opus_encoder_ctl(raw, OPUS_SET_INBAND_FEC(2)) != OPUS_OK) {
    if (int e = opus_encoder_ctl(raw, OPUS_SET_INBAND_FEC(1)); e != OPUS_OK) return e;
  }
  // Each step returns the first failing code at once and leaves the earlier settings applied. The
  // caller turns the code into text.
  if (int e = opus_encoder_ctl(raw, OPUS_SET_VBR(0)); e != OPUS_OK) return e;
  if (int e = opus_encoder_ctl(raw, OPUS_SET_VBR_CONSTRAINT(0)); e != OPUS_OK) return e;
  if (int e = opus_encoder_ctl(raw, OPUS_SET_PACKET_LOSS_PERC(static_cast<opus_int32>(packet_loss_perc)));
      e != OPUS_OK)
    return e;
  if (int e = opus_encoder_ctl(raw, OPUS_SET_BITRATE(static_cast<opus_int32>(bitrate))); e != OPUS_OK) return e;
  if (int e = opus_encoder_ctl(raw, OPUS_SET_SIGNAL(application_voip ? OPUS_SIGNAL_VOICE : OPUS_SIGNAL_MUSIC));
      e != OPUS_OK)
    return e;
  // Only voice gets the wideband ceiling; music keeps whatever bandwidth the library picks.
  if (application_voip) {
    if (int e = opus_encoder_ctl(raw, OPUS_SET_MAX_BANDWIDTH(OPUS_BANDWIDTH_WIDEBAND)); e != OPUS_OK) return e;
  }
  return OPUS_OK;
}

bool configure_opus_decoder(OpusDecoder* decoder) {
  return opus_decoder_ctl(decoder, OPUS_SET_COMPLEXITY(kDecoderComplexity)) == OPUS_OK;
}

Result<AudioEncoder, std::string> AudioEncoder::create(bool application_voip, std::uint32_t bitrate,
                                                       std::uint32_t packet_loss_perc, int channels) {
  // Rejects any channel count other than 1 or 2 before the library is touched, reporting the
  // library's bad-argument text.
  if (channels != 1 && channels != 2) return Err(opus_error_text(OPUS_BAD_ARG));
  int err = OPUS_OK;
  OpusEncoder* raw = opus_encoder_create(48000, channels,
                                         application_voip ? OPUS_APPLICATION_VOIP : OPUS_APPLICATION_AUDIO, &err);
  if (raw == nullptr || err != OPUS_OK) return Err(opus_error_text(err));
  AudioEncoder enc;
  // Ownership is taken before configuring, so a configuration failure destroys the encoder through
  // the deleter when enc goes out of scope.
  enc.encoder_.reset(raw);
  if (int e = configure_opus_encoder(raw, application_voip, bitrate, packet_loss_perc); e != OPUS_OK)
    return Err(opus_error_text(e));
  enc.packet_loss_perc_ = packet_loss_perc;
  enc.bitrate_ = bitrate;
  enc.channels_ = channels;
  enc.ssrc_id_ = random_u32();
  enc.time_point_ = random_u32();
  enc.sequence_number_ = random_u32();
  // The output buffer lives on the heap, so its address stays the same when enc is moved into the
  // Result.
  enc.output_ = std::make_unique<std::array<std::uint8_t, kMaxPacket>>();
  enc.output_->fill(0);
  // Only one-channel encoders get the mono scratch buffer, and encode uses its presence to decide
  // whether to mix down.
  if (channels == 1) enc.mono_ = std::make_unique<std::array<float, kBlockFrames>>();
  enc.is_silent_ = true;
  return Result<AudioEncoder, std::string>(std::move(enc));
}

Result<void, std::string> AudioEncoder::set_packet_loss_perc(std::uint32_t perc) {
  // An unchanged value skips the ctl call. The stored value changes only after the library accepts
  // the new one.
  if (perc == packet_loss_perc_) return {};
  if (int e = opus_encoder_ctl(encoder_.get(), OPUS_SET_PACKET_LOSS_PERC(static_cast<opus_int32>(perc)));
      e != OPUS_OK)
    return Err(opus_error_text(e));
  packet_loss_perc_ = perc;
  return {};
}

Result<void, std::string> AudioEncoder::set_bitrate(std::uint32_t bitrate) {
  if (bitrate == bitrate_) return {};
  if (int e = opus_encoder_ctl(encoder_.get(), OPUS_SET_BITRATE(static_cast<opus_int32>(bitrate))); e != OPUS_OK)
    return Err(opus_error_text(e));
  bitrate_ = bitrate;
  return {};
}

Result<EncodedPacket, std::string> AudioEncoder::encode(Block& block, bool is_end_of_spurt) {
  // The two timestamps bracket the library call. The second is added even when encoding fails.
  block.add_qos_timestamp();
  const float* pcm = block.samples.data();
  if (mono_) {
    // The mid keeps the level of a mono source, which arrives spread over both
    // channels at 0.70710677; a two-channel decoder plays it on both again.
    float* m = mono_->data();
    // Averages each interleaved L/R pair; for example L = 0.4 and R = 0.2 give 0.3.
    for (std::size_t i = 0; i < kBlockFrames; ++i) m[i] = 0.5f * (pcm[2 * i] + pcm[2 * i + 1]);
    pcm = m;
  }
  // n is the packet length in bytes, at most kMaxPacket, or a negative error code.
  opus_int32 n = opus_encode_float(encoder_.get(), pcm, static_cast<int>(kBlockFrames), output_->data(),
                                   static_cast<opus_int32>(kMaxPacket));
  block.add_qos_timestamp();
  if (n < 0) return Err(opus_error_text(n));
  EncodedPacket p;
  p.payload = std::span<const std::uint8_t>(output_->data(), static_cast<std::size_t>(n));
  p.ssrc_id = ssrc_id_;
  // Only a successful encode consumes a sequence number. The time point does not move here: the
  // caller advances it with advance_time_point.
  p.sequence_number = sequence_number_++;
  p.time_point = time_point_;
  p.is_end_of_spurt = is_end_of_spurt;
  return p;
}

nlohmann::json AudioEncoder::dump_opus() const {
  OpusEncoder* e = encoder_.get();
  nlohmann::json o = nlohmann::json::object();
  {
    opus_int32 v = 0;
    o["bandwidth"] = opus_encoder_ctl(e, OPUS_GET_BANDWIDTH(&v)) == OPUS_OK ? opus_bandwidth_name(v) : nullptr;
  }
  {
    opus_int32 v = 0;
    // Besides a plain number of bits, the library may report the special values Auto or Max, which
    // are named as such.
    if (opus_encoder_ctl(e, OPUS_GET_BITRATE(&v)) != OPUS_OK) {
      o["bitrate"] = nullptr;
    } else if (v == OPUS_AUTO) {
      o["bitrate"] = "Auto";
    } else if (v == OPUS_BITRATE_MAX) {
      o["bitrate"] = "Max";
    } else {
      o["bitrate"] = fmt::format("Bits({})", v);
    }
  }
  {
    opus_uint32 v = 0;
    // The final range is unsigned, so it is read directly rather than through query_int's
    // opus_int32.
    o["final_range"] = opus_encoder_ctl(e, OPUS_GET_FINAL_RANGE(&v)) == OPUS_OK ? nlohmann::json(v) : nullptr;
  }
  o["inband_fec"] = query_bool([&](opus_int32* v) { return opus_encoder_ctl(e, OPUS_GET_INBAND_FEC(v)); });
  o["lookahead"] = query_int([&](opus_int32* v) { return opus_encoder_ctl(e, OPUS_GET_LOOKAHEAD(v)); });
  o["packet_loss_perc"] =
      query_int([&](opus_int32* v) { return opus_encoder_ctl(e, OPUS_GET_PACKET_LOSS_PERC(v)); });
  o["sample_rate"] = query_int([&](opus_int32* v) { return opus_encoder_ctl(e, OPUS_GET_SAMPLE_RATE(v)); });
  {
    opus_int32 v = 0;
    if (opus_encoder_ctl(e, OPUS_GET_SIGNAL(&v)) != OPUS_OK) {
      o["signal"] = nullptr;
    } else if (v == OPUS_SIGNAL_VOICE) {
      o["signal"] = "Voice";
    } else if (v == OPUS_SIGNAL_MUSIC) {
      o["signal"] = "Music";
    } else {
      // Any signal value other than voice or music is reported as Auto.
      o["signal"] = "Auto";
    }
  }
  o["vbr"] = query_bool([&](opus_int32* v) { return opus_encoder_ctl(e, OPUS_GET_VBR(v)); });
  o["vbr_constraint"] = query_bool([&](opus_int32* v) { return opus_encoder_ctl(e, OPUS_GET_VBR_CONSTRAINT(v)); });
  return o;
}

// ---- decoder ----------------------------------------------------------------------------

Result<OpusFrameDecoder, std::string> OpusFrameDecoder::create() {
  int err = OPUS_OK;
  // Always two channels, so packets from both mono and stereo encoders decode to interleaved
  // stereo.
  OpusDecoder* raw = opus_decoder_create(48000, 2, &err);
  if (raw == nullptr || err != OPUS_OK) return Err(opus_error_text(err));
  OpusFrameDecoder d;
  d.decoder_.reset(raw);
  (void)configure_opus_decoder(raw);
  return Result<OpusFrameDecoder, std::string>(std::move(d));
}

Result<void, std::string> OpusFrameDecoder::decode(std::span<const std::uint8_t> packet, bool fec, float* out) {
  // An empty packet passes null, which makes the library conceal a lost frame. With fec set, the
  // library decodes the packet's in-band FEC data instead of its own frame. Only the error sign of
  // the sample count is used.
  int n = opus_decode_float(decoder_.get(), packet.empty() ? nullptr : packet.data(),
                            static_cast<opus_int32>(packet.size()), out, static_cast<int>(kBlockFrames),
                            fec ? 1 : 0);
  if (n < 0) return Err(opus_error_text(n));
  return {};
}

nlohmann::json OpusFrameDecoder::dump_opus() const {
  OpusDecoder* d = decoder_.get();
  nlohmann::json o = nlohmann::json::object();
  {
    opus_int32 v = 0;
    o["bandwidth"] = opus_decoder_ctl(d, OPUS_GET_BANDWIDTH(&v)) == OPUS_OK ? opus_bandwidth_name(v) : nullptr;
  }
  {
    opus_uint32 v = 0;
    o["final_range"] = opus_decoder_ctl(d, OPUS_GET_FINAL_RANGE(&v)) == OPUS_OK ? nlohmann::json(v) : nullptr;
  }
  o["sample_rate"] = query_int([&](opus_int32* v) { return opus_decoder_ctl(d, OPUS_GET_SAMPLE_RATE(v)); });
  o["gain"] = query_int([&](opus_int32* v) { return opus_decoder_ctl(d, OPUS_GET_GAIN(v)); });
  o["last_packet_duration"] =
      query_int([&](opus_int32* v) { return opus_decoder_ctl(d, OPUS_GET_LAST_PACKET_DURATION(v)); });
  o["pitch"] = query_int([&](opus_int32* v) { return opus_decoder_ctl(d, OPUS_GET_PITCH(v)); });
  return o;
}

}  // namespace velk::audio
