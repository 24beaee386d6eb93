#include "audio/decoder.hpp"
#include "audio/encoder.hpp"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace velk::audio {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::vector<float> sine(std::size_t frames, std::size_t channels, float freq, std::size_t offset = 0) {
  std::vector<float> out(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    float v = 0.4f * std::sin(2.0f * 3.14159265f * freq * static_cast<float>(offset + i) / 48000.0f);
    for (std::size_t c = 0; c < channels; ++c) out[i * channels + c] = v;
  }
  return out;
}

Encoder make_encoder(bool stereo = false, std::optional<std::chrono::milliseconds> refresh = std::nullopt) {
  EncoderConfig c;
  c.stereo = stereo;
  c.bitrate = stereo ? 128000 : kDefaultMonoBitrate;
  c.position_update_interval = refresh;
  auto e = Encoder::create(0, c);
  EXPECT_TRUE(e);
  return std::move(e).value();
}

std::optional<Bytes> pop(Encoder& e) {
  Bytes buf(2048);
  auto r = e.pop(buf);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  if (!r || !r->has_value()) return std::nullopt;
  buf.resize(**r);
  return buf;
}

protocol::Datagram parse(const Bytes& d) {
  EXPECT_EQ(d.at(0), 0);
  auto r = protocol::Datagram::read(protocol::ByteView(d).subspan(1));
  EXPECT_TRUE(r);
  return *r;
}

TEST(Encoder, AudioDatagramLayoutAndCounters) {
  auto e = make_encoder();
  e.clear_position(0);
  auto in = sine(960 * 3, 1, 440);
  e.push(in);
  auto d1 = pop(e), d2 = pop(e), d3 = pop(e);
  ASSERT_TRUE(d1 && d2 && d3);
  EXPECT_FALSE(pop(e).has_value());
  const Bytes& b = *d1;
  // prefix, type Audio, peer 0, no positions, map of 3: 1 -> uint32, 2 -> uint32, 4 -> bin8.
  ASSERT_GE(b.size(), 17u);
  EXPECT_EQ((Bytes{b[0], b[1], b[2], b[3], b[4], b[5], b[6]}), (Bytes{0x00, 0x01, 0x00, 0x90, 0x83, 0x01, 0xCE}));
  EXPECT_EQ(b[11], 0x02);
  EXPECT_EQ(b[12], 0xCE);
  EXPECT_EQ(b[17], 0x04);
  EXPECT_EQ(b[18], 0xC4);
  EXPECT_EQ(b[19], b.size() - 20);
  auto p1 = parse(*d1), p2 = parse(*d2), p3 = parse(*d3);
  EXPECT_EQ(p2.audio.sequence_number, p1.audio.sequence_number + 1);
  EXPECT_EQ(p3.audio.sequence_number, p2.audio.sequence_number + 1);
  EXPECT_EQ(p2.audio.time_point, p1.audio.time_point + 1800);
  EXPECT_EQ(p3.audio.time_point, p2.audio.time_point + 1800);
  EXPECT_FALSE(p1.audio.is_end_of_spurt);
  EXPECT_FALSE(e.is_silent());
  auto dump = e.dump();
  EXPECT_EQ(dump["encoder"]["opus"]["bitrate"], "Bits(" + std::to_string(kDefaultMonoBitrate) + ")");
  EXPECT_EQ(dump["encoder"]["opus"]["signal"], "Voice");
  EXPECT_EQ(dump["encoder"]["opus"]["vbr"], false);
  EXPECT_EQ(dump["encoder"]["opus"]["inband_fec"], true);
  EXPECT_EQ(dump["encoder"]["opus"]["packet_loss_perc"], 15);
  EXPECT_EQ(dump["queue"], (nlohmann::json{{"entries", 0}, {"size", 0}}));
  EXPECT_EQ(static_cast<std::uint32_t>(dump["encoder"]["sequence_number"].get<std::int32_t>()),
            p3.audio.sequence_number + 1);
}

// Marks every block silent once `silent` is set.
class SilenceEffect final : public Effect {
 public:
  explicit SilenceEffect(bool& silent) : silent_(silent) {}
  EffectType type() const noexcept override { return EffectType::Custom; }
  void process(std::optional<Block>& b) override {
    if (b) b->silent = silent_;
  }
  nlohmann::json dump() const override { return nullptr; }

 private:
  bool& silent_;
};

TEST(Encoder, SilenceSendsOneEndOfSpurtThenNothing) {
  auto e = make_encoder();
  bool silent = false;
  ASSERT_TRUE(e.pipeline()->insert(0, std::make_unique<SilenceEffect>(silent)));
  e.push(sine(960, 1, 300));
  auto voiced = parse(*pop(e));
  silent = true;
  e.push(sine(960 * 4, 1, 300));
  auto eos = pop(e);
  ASSERT_TRUE(eos);
  auto pe = parse(*eos);
  EXPECT_TRUE(pe.audio.is_end_of_spurt);
  EXPECT_EQ(pe.audio.sequence_number, voiced.audio.sequence_number + 1);
  EXPECT_TRUE(e.is_silent());
  EXPECT_FALSE(pop(e).has_value());  // the three remaining silent blocks are dropped
  EXPECT_EQ(e.queued_blocks(), 0u);
  silent = false;
  e.push(sine(960, 1, 300));
  auto next = parse(*pop(e));
  EXPECT_EQ(next.audio.time_point, pe.audio.time_point + 1800 * 4);
  EXPECT_EQ(next.audio.sequence_number, pe.audio.sequence_number + 1);
}

TEST(Encoder, PositionsLimitOrderAndPositionOnlyDatagrams) {
  auto e = make_encoder();
  for (unsigned c = 11; c >= 1; --c) {
    ASSERT_TRUE(e.set_position(*protocol::Position::create(protocol::Channel::unchecked(c * 5), 1, 2, 3)));
  }
  auto r = e.set_position(*protocol::Position::create(protocol::Channel::unchecked(63), 0, 0, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "position limit reached (12)");
  EXPECT_TRUE(e.set_position(*protocol::Position::create(protocol::Channel::unchecked(5), 9, 9, 9)));
  std::uint8_t prev = 0;
  for (std::size_t i = 0; i < e.positions().size(); ++i) {
    if (i > 0) {
      EXPECT_GT(e.positions()[i].channel.value(), prev);
    }
    prev = e.positions()[i].channel.value();
  }

  // Without periodic refresh, a change during silence yields one position-only datagram.
  bool silent = true;
  ASSERT_TRUE(e.pipeline()->insert(0, std::make_unique<SilenceEffect>(silent)));
  e.push(sine(960 * 2, 1, 300));
  auto media = pop(e);  // the set_position calls above flagged a change
  ASSERT_TRUE(media);
  EXPECT_EQ(parse(*media).header.type, protocol::DatagramType::Media);
  EXPECT_EQ(parse(*media).header.media.positions.size(), 12u);
  e.push(sine(960, 1, 300));
  EXPECT_FALSE(pop(e).has_value());
  e.clear_position(5);
  e.push(sine(960, 1, 300));
  auto cleared = pop(e);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(parse(*cleared).header.media.positions.size(), 11u);
}

TEST(Encoder, PeriodicRefreshIsDueAtOnceThenAfterTheInterval) {
  auto e = make_encoder(false, std::chrono::milliseconds(1000));
  bool silent = true;
  ASSERT_TRUE(e.pipeline()->insert(0, std::make_unique<SilenceEffect>(silent)));
  e.push(sine(960, 1, 300));
  auto first = pop(e);
  ASSERT_TRUE(first);
  EXPECT_EQ(parse(*first).header.type, protocol::DatagramType::Media);
  EXPECT_EQ(parse(*first).header.media.positions.size(), 1u);
  ASSERT_TRUE(e.set_position(*protocol::Position::create(protocol::Channel::unchecked(3), 1, 1, 1)));
  e.push(sine(960, 1, 300));
  EXPECT_FALSE(pop(e).has_value());  // changes wait for the next refresh
}

// Decodes `packets` with a libopus decoder at our decoder settings, one 20 ms frame each.
std::vector<std::vector<float>> raw_decode(const std::vector<Bytes>& packets) {
  int err = 0;
  OpusDecoder* d = opus_decoder_create(48000, 2, &err);
  configure_opus_decoder(d);
  std::vector<std::vector<float>> out;
  for (const auto& p : packets) {
    std::vector<float> pcm(1920);
    EXPECT_EQ(opus_decode_float(d, p.data(), static_cast<opus_int32>(p.size()), pcm.data(), 960, 0), 960);
    out.push_back(std::move(pcm));
  }
  opus_decoder_destroy(d);
  return out;
}

// Mono sources travel as one-channel packets, stereo ones as two-channel packets;
// either decodes exactly as raw libopus decodes it.
TEST(Decoder, OutputAt48kHzIsBitExactToRawLibopus) {
  for (bool stereo : {false, true}) {
    SCOPED_TRACE(stereo ? "stereo source" : "mono source");
    auto e = make_encoder(stereo);
    auto dec = Decoder::create(48000, true, std::nullopt);
    ASSERT_TRUE(dec);
    std::vector<Bytes> payloads;
    std::vector<std::vector<float>> got;
    const std::size_t channels = stereo ? 2 : 1;
    for (int i = 0; i < 50; ++i) {
      e.push(sine(960, channels, 220.0f + static_cast<float>(i), static_cast<std::size_t>(i) * 960));
      auto d = pop(e);
      ASSERT_TRUE(d);
      auto parsed = parse(*d);
      payloads.emplace_back(parsed.audio.payload.begin(), parsed.audio.payload.end());
      EXPECT_EQ(opus_packet_get_nb_channels(payloads.back().data()), static_cast<int>(channels));
      EXPECT_EQ(*dec->push(*d), i == 0);  // positions change only with the first datagram
      std::vector<float> out(1920);
      auto silent = dec->pop(out);
      ASSERT_TRUE(silent);
      EXPECT_EQ(*silent, i == 0);  // the first frame is the jitter buffer's lead
      got.push_back(out);
    }
    auto want = raw_decode(payloads);
    for (std::size_t i = 1; i < got.size(); ++i) ASSERT_EQ(got[i], want[i - 1]) << "frame " << i;
    if (!stereo) {
      // Both channels carry the mono source at the level it had on each input channel: the
      // sine's RMS, 0.4 x 0.70710677 / sqrt(2) = 0.2.
      double energy = 0;
      std::size_t count = 0;
      for (std::size_t i = 10; i < got.size(); ++i) {
        for (std::size_t k = 0; k < 1920; k += 2) {
          ASSERT_EQ(got[i][k], got[i][k + 1]);
          energy += static_cast<double>(got[i][k]) * got[i][k];
          ++count;
        }
      }
      EXPECT_NEAR(std::sqrt(energy / static_cast<double>(count)), 0.2, 0.02);
    }
    auto dump = dec->dump();
    EXPECT_EQ(dump["decoder"]["jitter_buffer"]["packets_processed"], 49);
    EXPECT_EQ(dump["decoder"]["jitter_buffer"].size(), 15u);
    EXPECT_EQ(dump["decoder"]["opus"]["sample_rate"], 48000);
  }
}

TEST(LossEstimator, FollowsTheMeasuredLossRisingFastAndFallingSlowly) {
  struct Step {
    std::uint64_t sent, lost;
    std::uint32_t expected;
  };
  // Start at 15 %; the counters are cumulative, windows need 50 packets.
  const std::vector<Step> steps = {
      {1000, 10, 15},   // first observation: only a baseline
      {1049, 20, 15},   // 49 packets: no window yet
      {1100, 20, 10},   // 100 packets, 10 lost: the first window replaces the start
      {1200, 50, 20},   // 30 %: rises half way
      {1300, 50, 18},   // 0 %: falls a tenth of the way
      {1400, 50, 16},
      {10, 0, 16},      // counters went back (new connection): a new baseline only
      {110, 0, 15},
      {60110, 60, 13},  // 0.1 % over a long window: still one tenth of the way
  };
  LossEstimator est(15);
  EXPECT_EQ(est.expected_perc(), 15u);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(est.observe(steps[i].sent, steps[i].lost), steps[i].expected) << "step " << i;
  }
  // Below half a percent the expected loss is 0 (no FEC), above it 1.
  LossEstimator low(0);
  low.observe(0, 0);
  EXPECT_EQ(low.observe(1000, 4), 0u);
  EXPECT_EQ(low.observe(2000, 14), 1u);
  // A lost count above the window (counters from different snapshots) counts as 100 %.
  LossEstimator full(0);
  full.observe(0, 0);
  EXPECT_EQ(full.observe(50, 80), 100u);
}

TEST(Encoder, ExpectedLossFollowsThePathUnlessPinned) {
  auto e = make_encoder();
  ASSERT_TRUE(e.pin_redundancy(false));  // Opus's expected loss is the estimate's only without copies
  auto opus_loss = [&]() { return e.dump()["encoder"]["opus"]["packet_loss_perc"].get<int>(); };
  EXPECT_EQ(opus_loss(), 15);
  ASSERT_TRUE(e.observe_path_loss(0, 0));
  EXPECT_EQ(*e.observe_path_loss(100, 0), 0u);
  EXPECT_EQ(opus_loss(), 0);
  ASSERT_TRUE(e.pin_packet_loss(7));
  EXPECT_TRUE(e.packet_loss_pinned());
  EXPECT_EQ(*e.observe_path_loss(200, 20), 7u);  // measured 20 %, pinned at 7
  EXPECT_EQ(opus_loss(), 7);
  EXPECT_FALSE(e.pin_packet_loss(101));  // Opus refuses; nothing changes
  EXPECT_EQ(opus_loss(), 7);
  EXPECT_TRUE(e.packet_loss_pinned());
  ASSERT_TRUE(e.pin_packet_loss(std::nullopt));  // the estimate kept meanwhile applies at once
  EXPECT_FALSE(e.packet_loss_pinned());
  EXPECT_EQ(opus_loss(), 10);
  EXPECT_EQ(e.packet_loss_perc(), 10u);
}

TEST(Encoder, RedundancyFollowsTheExpectedLossUnlessPinned) {
  auto e = make_encoder();
  auto opus = [&]() {
    auto o = e.dump()["encoder"]["opus"];
    return std::pair(o["bitrate"].get<std::string>(), o["packet_loss_perc"].get<int>());
  };
  const auto full = std::pair(std::string("Bits(64000)"), 15);
  // Following the expected loss by default: the configured starting value is no measurement, so no
  // copies and the full budget until the path was measured.
  EXPECT_FALSE(e.redundancy_pinned());
  EXPECT_FALSE(e.redundancy());
  EXPECT_EQ(opus(), full);
  ASSERT_TRUE(e.observe_path_loss(0, 0));
  EXPECT_FALSE(e.redundancy());
  ASSERT_TRUE(e.observe_path_loss(100, 10));  // a measured 10 %: copies at 5/8 of the budget, FEC for 1 %
  EXPECT_TRUE(e.redundancy());
  EXPECT_EQ(e.packet_loss_perc(), 10u);
  EXPECT_EQ(opus(), std::pair(std::string("Bits(40000)"), 1));
  // A clean first window keeps them off.
  auto clean = make_encoder();
  ASSERT_TRUE(clean.observe_path_loss(0, 0));
  ASSERT_TRUE(clean.observe_path_loss(100, 0));
  EXPECT_FALSE(clean.redundancy());
  EXPECT_EQ(clean.dump()["encoder"]["opus"]["bitrate"], "Bits(64000)");
  // On from 3 %, off at 1 % or less, unchanged in between (pinned losses follow the same rule).
  const std::pair<std::uint32_t, bool> steps[] = {{2, true}, {1, false}, {2, false}, {3, true}, {0, false}};
  for (auto [perc, on] : steps) {
    ASSERT_TRUE(e.pin_packet_loss(perc));
    EXPECT_EQ(e.redundancy(), on) << perc;
  }
  ASSERT_TRUE(e.pin_packet_loss(20));
  ASSERT_TRUE(e.pin_redundancy(false));
  EXPECT_TRUE(e.redundancy_pinned());
  EXPECT_FALSE(e.redundancy());
  EXPECT_EQ(opus(), std::pair(std::string("Bits(64000)"), 20));
  ASSERT_TRUE(e.pin_packet_loss(0));
  ASSERT_TRUE(e.pin_redundancy(true));
  EXPECT_TRUE(e.redundancy());
  ASSERT_TRUE(e.pin_redundancy(std::nullopt));  // follows the expected loss (0 %) again
  EXPECT_FALSE(e.redundancy_pinned());
  EXPECT_FALSE(e.redundancy());
  EXPECT_EQ(opus(), std::pair(std::string("Bits(64000)"), 0));
}

TEST(Encoder, CopiesFollowTwoBlocksLaterUnchangedOnceTheQueueIsEmpty) {
  auto e = make_encoder();
  ASSERT_TRUE(e.pin_redundancy(true));
  auto drain = [&]() {
    std::vector<Bytes> out;
    while (auto d = pop(e)) out.push_back(*d);
    return out;
  };
  // A caller that pushes 20 ms and pops until nothing is left.
  std::vector<Bytes> originals;
  for (std::size_t i = 0; i < 5; ++i) {
    e.push(sine(960, 1, 300, 960 * i));
    auto sent = drain();
    ASSERT_EQ(sent.size(), i < 2 ? 1u : 2u) << i;
    originals.push_back(sent[0]);
    if (i >= 2) {
      EXPECT_EQ(sent[1], originals[i - 2]);
    }
  }
  EXPECT_EQ(parse(originals[4]).audio.sequence_number, parse(originals[0]).audio.sequence_number + 4);
  // Three blocks at once: their datagrams first, then the copies that fell due; the copy of
  // the fourth block, due two blocks ago, would come too late to be played and is dropped.
  e.push(sine(960 * 3, 1, 300));
  auto sent = drain();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[3], originals[4]);
  EXPECT_EQ(sent[4], sent[0]);
  EXPECT_EQ(e.copies_dropped(), 1u);
  // Switched off: the copies already made still go out, no new ones.
  ASSERT_TRUE(e.pin_redundancy(false));
  e.push(sine(960 * 2, 1, 300));
  sent = drain();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(e.copies_sent(), 3u + 2u + 2u);
  e.push(sine(960 * 4, 1, 300));
  EXPECT_EQ(drain().size(), 4u);
  EXPECT_EQ(e.copies_dropped(), 1u);
  EXPECT_EQ(e.dump()["encoder"]["redundancy"]["copies_waiting"], 0);
}

TEST(Encoder, CopiesNeverPileUpForACallerThatPopsOncePerBlock) {
  auto e = make_encoder();
  ASSERT_TRUE(e.pin_redundancy(true));
  std::uint32_t seq = 0;
  for (std::size_t i = 0; i < 50; ++i) {
    e.push(sine(960, 1, 300, 960 * i));
    auto d = pop(e);
    ASSERT_TRUE(d);
    auto p = parse(*d);
    if (i > 0) {
      EXPECT_EQ(p.audio.sequence_number, seq + 1);  // every pop sends the block just pushed
    }
    seq = p.audio.sequence_number;
    EXPECT_EQ(e.queued_blocks(), 0u);
    EXPECT_LE(e.dump()["encoder"]["redundancy"]["copies_waiting"].get<int>(), 4);
  }
  EXPECT_EQ(e.copies_sent(), 0u);
  EXPECT_GE(e.copies_dropped(), 45u);
}

TEST(Decoder, RejectsMalformedDatagramsWithoutChangingState) {
  auto dec = Decoder::create(48000, false, std::nullopt);
  ASSERT_TRUE(dec);
  struct Case {
    Bytes datagram;
    std::string message;
  };
  const Case cases[] = {
      {{}, "failed to decode packet; h3 frame id must be zero"},
      {{0x01, 0x00, 0x00, 0x90}, "failed to decode packet; h3 frame id must be zero"},
      {{0x00, 0x02, 0x05, 0x01, 0x02}, "failed to decode packet; not a media datagram"},
      {{0x00, 0x00, 0x00, 0x90, 0x00}, "failed to decode packet; trailing bytes"},
      {{0x00, 0x80}, "failed to decode packet; the type decoded isn't match with the expected one"},
  };
  for (const auto& c : cases) {
    auto r = dec->push(c.datagram);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_FALSE(*dec->push(Bytes{0x00, 0x05, 0xC1}));  // unknown kinds are ignored
  // A media datagram without audio: peer id and positions, nothing queued.
  EXPECT_TRUE(*dec->push(Bytes{0x00, 0x00, 0x07, 0x92, 0x90, 0x91, 0x3F}));
  EXPECT_EQ(dec->peer_id(), 7u);
  EXPECT_EQ(dec->active_channels(), (std::uint64_t{1} << 63) | 1u);
  EXPECT_FALSE(*dec->push(Bytes{0x00, 0x00, 0x07, 0x92, 0x90, 0x91, 0x3F}));
  EXPECT_TRUE(*dec->push(Bytes{0x00, 0x00, 0x07, 0x92, 0x90, 0x92, 0x3F, 0x01}));
  EXPECT_EQ(dec->jitter().stats().packets_seen, 0u);
  std::vector<float> out(960, 1.0f);
  EXPECT_TRUE(*dec->pop(out));
  for (float v : out) ASSERT_EQ(v, 0.0f);
}

}  // namespace
}  // namespace velk::audio
