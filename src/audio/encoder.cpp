#include "audio/encoder.hpp"

#include <algorithm>
#include <cmath>

namespace velk::audio {

// ---- loss estimator -----------------------------------------------------------------------

std::uint32_t LossEstimator::observe(std::uint64_t sent, std::uint64_t lost) noexcept {
  if (!has_base_ || sent < base_sent_ || lost < base_lost_) {
    base_sent_ = sent;
    base_lost_ = lost;
    has_base_ = true;
    return expected_perc();
  }
  const std::uint64_t window = sent - base_sent_;
  if (window < kWindowPackets) return expected_perc();
  const double rate = 100.0 * static_cast<double>(std::min(lost - base_lost_, window)) / static_cast<double>(window);
  if (!measured_) {
    average_ = rate;
    measured_ = true;
  } else {
    average_ += (rate > average_ ? kRise : kFall) * (rate - average_);
  }
  base_sent_ = sent;
  base_lost_ = lost;
  return expected_perc();
}

std::uint32_t LossEstimator::expected_perc() const noexcept {
  return static_cast<std::uint32_t>(std::clamp(std::lround(average_), 0L, 100L));
}

// ---- encoder -------------------------------------------------------------------------------

Result<Encoder, EncoderError> Encoder::create(std::uint32_t peer_id, const EncoderConfig& config) {
  // A mono source is coded as one channel: the same speech at the same bitrate
  // without spending bits on a second, identical channel.
  auto audio = AudioEncoder::create(config.application_voip, config.bitrate, config.packet_loss_perc,
                                    config.stereo ? 2 : 1);
  if (!audio) return Err(EncoderError::opus(audio.error()));
  std::string error;
  auto resampler = IngressResampler::create(config.sample_rate, config.stereo, error);
  if (!resampler) return Err(EncoderError::resampler(error));
  Encoder enc(std::move(audio).value(), std::move(*resampler), config.packet_loss_perc, config.bitrate);
  enc.peer_id_ = peer_id;
  // Bad samples are concealed from 20 ms earlier at the application's rate.
  enc.input_guard_ = SampleGuard("samples pushed to the encoder",
                                 (config.sample_rate + 25) / 50 * (config.stereo ? 2 : 1));
  (void)enc.positions_.push_back(protocol::Position::origin(protocol::Channel::unchecked(0)));
  if (config.position_update_interval) {
    enc.position_update_interval_ = *config.position_update_interval;
    enc.next_position_update_ = Clock::now();
  }
  return Result<Encoder, EncoderError>(std::move(enc));
}

void Encoder::push(std::span<const float> samples) {
  samples = input_guard_.clean(samples, input_scratch_);
  while (auto block = resampler_->step(samples)) queue_.push_back(std::move(*block));
}

void Encoder::drop_stale_copies() {
  while (!copies_.empty() && copies_.front().due + Redundancy::kStaleBlocks < blocks_) {
    spare_.push_back(std::move(copies_.front().bytes));
    copies_.pop_front();
    ++copies_dropped_;
  }
}

std::optional<std::size_t> Encoder::pop_copy(std::span<std::uint8_t> out) {
  drop_stale_copies();
  if (copies_.empty() || copies_.front().due > blocks_) return std::nullopt;
  Copy& c = copies_.front();
  if (c.bytes.size() > out.size()) {  // cannot happen with the original's buffer; never truncate
    spare_.push_back(std::move(c.bytes));
    copies_.pop_front();
    ++copies_dropped_;
    return std::nullopt;
  }
  std::copy(c.bytes.begin(), c.bytes.end(), out.begin());
  const std::size_t n = c.bytes.size();
  spare_.push_back(std::move(c.bytes));
  copies_.pop_front();
  ++copies_sent_;
  return n;
}

Result<std::optional<std::size_t>, EncoderError> Encoder::pop(std::span<std::uint8_t> out) {
  if (queue_.empty()) return pop_copy(out);

  std::optional<EncodedPacket> packet;
  while (!queue_.empty() && !packet) {
    std::optional<Block> block(std::move(queue_.front()));
    queue_.pop_front();
    ++blocks_;
    auto processed = pipeline_->process(std::move(block));
    if (!processed) return Err(EncoderError::pipeline(processed.error()));
    if (!processed->has_value()) continue;
    Block& b = **processed;
    bool eos = false;
    if (!b.silent) {
      audio_.set_silent(false);
      audio_.advance_time_point();
    } else {
      audio_.advance_time_point();
      if (audio_.is_silent()) continue;
      audio_.set_silent(true);
      eos = true;
    }
    auto encoded = audio_.encode(b, eos);
    if (!encoded) return Err(EncoderError::opus(encoded.error()));
    packet = *encoded;
  }

  const auto now = Clock::now();
  if (next_position_update_ && *next_position_update_ < now) {
    *next_position_update_ += position_update_interval_;
    if (*next_position_update_ < now) *next_position_update_ = now + position_update_interval_;
    positions_changed_ = false;
  } else {
    bool send = packet.has_value() || positions_changed_;
    positions_changed_ = false;
    if (!send) return queue_.empty() ? pop_copy(out) : std::optional<std::size_t>();
  }

  protocol::MediaHeader header;
  header.peer_id = peer_id_;
  header.positions = positions_;
  protocol::Datagram datagram;
  if (packet) {
    protocol::AudioContent content;
    content.payload = packet->payload;
    content.sequence_number = packet->sequence_number;
    content.time_point = packet->time_point;
    content.ssrc_id = packet->ssrc_id;
    content.is_end_of_spurt = packet->is_end_of_spurt;
    datagram = protocol::Datagram::audio_datagram(std::move(header), content);
  } else {
    datagram = protocol::Datagram::media(std::move(header));
  }
  if (out.empty()) return Err(EncoderError::serialize(protocol::IoError::write_zero().message()));
  out[0] = 0;
  protocol::ByteWriter writer(out.subspan(1));
  if (auto r = datagram.serialize(writer); !r) return Err(EncoderError::serialize(r.error().message()));
  const std::size_t n = writer.written() + 1;
  drop_stale_copies();
  if (packet && redundant_) {
    Copy c;
    if (!spare_.empty()) {
      c.bytes = std::move(spare_.back());
      spare_.pop_back();
    }
    c.bytes.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
    c.due = blocks_ + Redundancy::kDelayBlocks;
    copies_.push_back(std::move(c));
  }
  return std::optional<std::size_t>(n);
}

Result<void, EncoderError> Encoder::set_position(const protocol::Position& position) {
  auto it = std::lower_bound(positions_.begin(), positions_.end(), position.channel,
                             [](const protocol::Position& p, protocol::Channel c) { return p.channel < c; });
  if (it != positions_.end() && it->channel == position.channel) {
    *it = position;
  } else {
    if (positions_.full()) return Err(EncoderError::position_limit(kPositionLimit));
    // Insert keeping channel order.
    auto index = static_cast<std::size_t>(it - positions_.begin());
    (void)positions_.push_back(position);
    for (std::size_t i = positions_.size() - 1; i > index; --i) std::swap(positions_[i], positions_[i - 1]);
  }
  if (!next_position_update_) positions_changed_ = true;
  return {};
}

void Encoder::clear_position(std::uint8_t channel) {
  protocol::PositionList kept;
  for (const auto& p : positions_) {
    if (p.channel.value() != channel) (void)kept.push_back(p);
  }
  positions_ = kept;
  if (!next_position_update_) positions_changed_ = true;
}

Result<void, EncoderError> Encoder::apply_protection(std::uint32_t expected) {
  if (expected > 100) return Err(EncoderError::opus(opus_error_text(-1)));
  bool on = false;
  if (pinned_redundancy_) {
    on = *pinned_redundancy_;
  } else if (pinned_loss_ || loss_.measured()) {
    on = Redundancy::wanted(expected, redundant_);
  }
  // With copies, in-band FEC only has to rebuild the rare frame whose copy was lost too.
  if (auto r = audio_.set_packet_loss_perc(on ? Redundancy::kFecPerc : expected); !r)
    return Err(EncoderError::opus(r.error()));
  if (auto r = audio_.set_bitrate(on ? Redundancy::bitrate(bitrate_) : bitrate_); !r)
    return Err(EncoderError::opus(r.error()));
  expected_perc_ = expected;
  redundant_ = on;
  return {};
}

Result<std::uint32_t, EncoderError> Encoder::observe_path_loss(std::uint64_t sent, std::uint64_t lost) {
  const std::uint32_t expected = loss_.observe(sent, lost);
  if (auto r = apply_protection(pinned_loss_ ? *pinned_loss_ : expected); !r) return Err(r.error());
  return expected_perc_;
}

Result<void, EncoderError> Encoder::pin_packet_loss(std::optional<std::uint32_t> perc) {
  const std::optional<std::uint32_t> before = pinned_loss_;
  pinned_loss_ = perc;
  if (auto r = apply_protection(perc ? *perc : loss_.expected_perc()); !r) {
    pinned_loss_ = before;
    return Err(r.error());
  }
  return {};
}

Result<void, EncoderError> Encoder::pin_redundancy(std::optional<bool> on) {
  const std::optional<bool> before = pinned_redundancy_;
  pinned_redundancy_ = on;
  if (auto r = apply_protection(expected_perc_); !r) {
    pinned_redundancy_ = before;
    return Err(r.error());
  }
  return {};
}

nlohmann::json Encoder::dump() const {
  nlohmann::json d = nlohmann::json::object();
  d["sample_rate"] = sample_rate();
  d["stereo"] = stereo();
  d["queue"] = {{"entries", queue_.size()}, {"size", queue_.size() * kBlockSamples}};
  d["encoder"] = {{"timestamp", static_cast<std::int32_t>(audio_.time_point())},
                  {"sequence_number", static_cast<std::int32_t>(audio_.sequence_number())},
                  {"is_silent", audio_.is_silent()},
                  {"opus", audio_.dump_opus()},
                  {"redundancy",
                   {{"on", redundant_},
                    {"pinned", pinned_redundancy_.has_value()},
                    {"copies_sent", copies_sent_},
                    {"copies_dropped", copies_dropped_},
                    {"copies_waiting", copies_.size()}}}};
  d["pipeline"] = pipeline_->dump();
  d["cleaned_samples"] = to_json(input_guard_.counts());
  return d;
}

}  // namespace velk::audio
