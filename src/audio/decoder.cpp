#include "audio/decoder.hpp"

#include <chrono>
#include <cstdlib>

namespace velk::audio {

// ---- audio decoder ----------------------------------------------------------------------

Result<AudioDecoder, std::string> AudioDecoder::create(std::optional<std::string> jitter_log_directory) {
  auto opus = OpusFrameDecoder::create();
  if (!opus) return Err(opus.error());
  return Result<AudioDecoder, std::string>(
      AudioDecoder(std::move(opus).value(), JitterBuffer(std::move(jitter_log_directory))));
}

Result<void, std::string> AudioDecoder::decode_or_conceal(std::span<const std::uint8_t> packet, bool fec, float* out) {
  auto d = opus_.decode(packet, fec, out);
  if (d || packet.empty()) return d;
  // The payload comes from another peer: a malformed one costs that peer's audio, never ours.
  ++undecodable_;
  return opus_.decode({}, false, out);
}

Result<Block, std::string> AudioDecoder::pop() {
  Block block;
  JitterPop r = jitter_.pop();
  auto payload = [&]() -> std::span<const std::uint8_t> {
    if (!r.payload) return {};
    return std::span<const std::uint8_t>(r.payload->data(), r.payload->size());
  };
  switch (r.kind) {
    case JitterPop::Kind::Silence:
      block.silent = true;
      return block;
    case JitterPop::Kind::Lost:
      if (r.payload) {
        if (auto d = decode_or_conceal(payload(), true, block.data()); !d) return Err(d.error());
      } else {
        if (auto d = opus_.decode({}, false, block.data()); !d) return Err(d.error());
      }
      return block;
    case JitterPop::Kind::Packet:
      if (r.accelerated) {
        // Runs the decoder over the skipped frame so its state stays continuous.
        std::fill(scratch_.begin(), scratch_.end(), 0.0f);
        if (auto d = decode_or_conceal(payload(), true, scratch_.data()); !d) return Err(d.error());
      }
      if (auto d = decode_or_conceal(payload(), false, block.data()); !d) return Err(d.error());
      return block;
  }
  return block;
}

nlohmann::json AudioDecoder::dump() const {
  nlohmann::json counters = nlohmann::json::object();
  for (const auto& [key, value] : jitter_.stats().items()) counters[std::string(key)] = value;
  nlohmann::json d = nlohmann::json::object();
  d["timestamp"] = jitter_.base();
  auto seq = jitter_.last_sequence_number();
  d["sequence_number"] = seq ? nlohmann::json(*seq) : nlohmann::json(nullptr);
  d["is_silent"] = !jitter_.in_spurt();
  d["jitter_buffer"] = std::move(counters);
  const JitterLeadStats lead = jitter_.lead_stats();
  d["lead"] = {{"extra_frames", lead.extra_frames},   {"pending_holds", lead.pending_holds},
               {"late_concealed", lead.late_concealed}, {"late_played", lead.late_played},
               {"holds", lead.holds},                   {"raised", lead.raised},
               {"lowered", lead.lowered}};
  d["opus"] = opus_.dump_opus();
  d["undecodable_packets"] = undecodable_;
  return d;
}

// ---- decoder ------------------------------------------------------------------------------

Result<Decoder, DecoderError> Decoder::create(std::uint32_t sample_rate, bool stereo) {
  std::optional<std::string> dir;
  if (const char* env = std::getenv("VELK_JITTER_LOG")) dir = std::string(env);
  return create(sample_rate, stereo, std::move(dir));
}

Result<Decoder, DecoderError> Decoder::create(std::uint32_t sample_rate, bool stereo,
                                              std::optional<std::string> jitter_log_directory) {
  std::string error;
  auto egress = EgressResampler::create(sample_rate, stereo, error);
  if (!egress) return Err(DecoderError::decode(error));
  auto audio = AudioDecoder::create(std::move(jitter_log_directory));
  if (!audio) return Err(DecoderError::opus(audio.error()));
  return Result<Decoder, DecoderError>(Decoder(std::move(*egress), std::move(audio).value()));
}

Result<bool, DecoderError> Decoder::push(std::span<const std::uint8_t> datagram) {
  if (datagram.empty() || datagram[0] != 0) return Err(DecoderError::decode("h3 frame id must be zero"));
  auto parsed = protocol::Datagram::read(datagram.subspan(1));
  if (!parsed) return Err(DecoderError::decode(parsed.error().message()));
  const protocol::Datagram& d = *parsed;
  if (d.header.type == protocol::DatagramType::Socket) return Err(DecoderError::decode("not a media datagram"));
  if (d.header.type != protocol::DatagramType::Media && d.header.type != protocol::DatagramType::Audio) return false;
  bool changed = !(d.header.media.positions == positions_);
  peer_id_ = d.header.media.peer_id;
  positions_ = d.header.media.positions;
  if (d.header.type == protocol::DatagramType::Audio) {
    ssrc_id_ = d.audio.ssrc_id;
    JitterEntry entry;
    entry.full_rtt_hint = std::chrono::milliseconds(100);
    entry.payload = std::make_shared<const std::vector<std::uint8_t>>(d.audio.payload.begin(), d.audio.payload.end());
    entry.ssrc_id = d.audio.ssrc_id;
    entry.sequence_number = d.audio.sequence_number;
    entry.time_point = d.audio.time_point;
    entry.is_end_of_spurt = d.audio.is_end_of_spurt;
    audio_->push(std::move(entry));
  }
  return changed;
}

namespace {
struct PopFailure {
  std::string detail;
};
}  // namespace

Result<bool, DecoderError> Decoder::pop(std::span<float> out) {
  auto next_block = [&]() -> Block {
    for (int attempt = 0; attempt < kMaxPipelineAttempts; ++attempt) {
      auto block = audio_->pop();
      if (!block) throw PopFailure{block.error()};
      auto processed = pipeline_->process(std::optional<Block>(std::move(block).value()));
      if (!processed) throw PopFailure{processed.error().message()};
      if (processed->has_value()) return std::move(**processed);
    }
    throw PopFailure{"pipeline processing failed to finish!"};
  };
  std::string error;
  try {
    auto silent = egress_->pop(out, next_block, error);
    if (!silent) return Err(DecoderError::decode(error));
    return *silent;
  } catch (const PopFailure& f) {
    return Err(DecoderError::decode(f.detail));
  }
}

std::uint64_t Decoder::active_channels() const noexcept {
  std::uint64_t mask = 0;
  for (const auto& p : positions_) mask |= std::uint64_t{1} << p.channel.value();
  return mask;
}

nlohmann::json Decoder::dump() const {
  nlohmann::json d = nlohmann::json::object();
  d["sample_rate"] = sample_rate();
  d["stereo"] = stereo();
  d["decoder"] = audio_->dump();
  d["pipeline"] = pipeline_->dump();
  return d;
}

}  // namespace velk::audio
