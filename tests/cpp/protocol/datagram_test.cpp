#include "protocol/datagram.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

using namespace velk::protocol;

namespace {

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Position pos(unsigned ch, std::int32_t x, std::int32_t y, std::int32_t z) {
  return Position{{x}, {y}, {z}, Channel::unchecked(static_cast<std::uint8_t>(ch))};
}

Bytes write(const Datagram& d) {
  Bytes out;
  ByteWriter w(out);
  auto r = d.serialize(w);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return out;
}

std::string read_error(const Bytes& b) {
  auto r = Datagram::read(b);
  return r ? std::string("ok") : r.error().message();
}

}  // namespace

TEST(Channel, RangeAndMask) {
  EXPECT_TRUE(Channel::create(63));
  auto bad = Channel::create(64);
  ASSERT_FALSE(bad);
  EXPECT_STREQ(bad.error().message(), "invalid channel");
  auto m = ChannelMask::from_channels({Channel::unchecked(0), Channel::unchecked(5), Channel::unchecked(63)});
  EXPECT_EQ(m.bits, 1ull | (1ull << 5) | (1ull << 63));
  EXPECT_TRUE(m.contains(Channel::unchecked(5)));
  EXPECT_FALSE(m.contains(Channel::unchecked(6)));
}

TEST(Position, FixedPointConversion) {
  struct Case {
    float in;
    std::int32_t raw;
  };
  const Case cases[] = {
      {1.03125f, 16}, {-1.03125f, -16}, {0.5f, 8},     // ties to even
      {1.09375f, 18},                                    // 17.5 -> 18
      {0.03125f, 0}, {-0.03125f, 0}, {0.03126f, 1},      // below 1/32 gives 0
      {134217728.0f, std::numeric_limits<std::int32_t>::min()},  // 2^27 wraps
      {268435456.0f, 0},                                 // 2^28
      {-134217728.0f, std::numeric_limits<std::int32_t>::min()},
      {1048575.9375f, 16777215},
      {1e30f, 0}, {-3.0f, -48},
  };
  for (const auto& c : cases) {
    auto f = to_fixed(c.in);
    ASSERT_TRUE(f) << c.in;
    EXPECT_EQ(f->bits, c.raw) << c.in;
  }
  auto p = Position::create(Channel::unchecked(2), 1.03125f, -1.03125f, 0.5f);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, pos(2, 16, -16, 8));

  auto nan = Position::create(Channel{}, 0, std::numeric_limits<float>::quiet_NaN(), 0);
  ASSERT_FALSE(nan);
  EXPECT_STREQ(nan.error().message(), "NaN");
  auto inf = Position::create(Channel{}, 0, 0, -std::numeric_limits<float>::infinity());
  ASSERT_FALSE(inf);
  EXPECT_STREQ(inf.error().message(), "infinite");
}

TEST(Position, SquaredDistanceSaturates) {
  const auto lo = std::numeric_limits<std::int32_t>::min();
  const auto hi = std::numeric_limits<std::int32_t>::max();
  EXPECT_EQ(pos(0, 5, 6, 7).squared_distance_to(pos(0, 5, 6, 7)).bits, 0);
  EXPECT_EQ(pos(0, lo, 0, 0).squared_distance_to(pos(0, hi, 0, 0)).bits, 0x7FFFFFFF);
  EXPECT_EQ(pos(0, lo, lo, lo).squared_distance_to(pos(0, hi, hi, hi)).bits, 0x7FFFFFFF);
  // 3 units along x: raw 48, squared raw 2304, / 16 = 144 = 9 units squared.
  EXPECT_EQ(pos(0, 0, 0, 0).squared_distance_to(pos(0, 48, 0, 0)).bits, 144);
  EXPECT_EQ(pos(0, 16, 16, 0).squared_distance_to(pos(0, 0, 0, 0)).to_f32(), 2.0f);
}

TEST(Datagram, ExactBytes) {
  struct Case {
    const char* name;
    Datagram d;
    Bytes bytes;
  };
  MediaHeader empty;
  MediaHeader positions;
  positions.peer_id = 300;
  positions.positions.push_back(pos(5, 0, 0, 0));
  positions.positions.push_back(pos(0, 16, 0, 0));
  positions.positions.push_back(pos(0, 0, 0, 0));
  positions.positions.push_back(pos(1, -1, 200, -40000));
  const Bytes payload{0xAA, 0xBB};
  AudioContent audio{payload, 1, 0x01020304, 99, false};
  AudioContent eos = audio;
  eos.is_end_of_spurt = true;
  const std::vector<Case> cases = {
      {"media, peer 0, no positions", Datagram::media(empty), {0x00, 0x00, 0x90}},
      {"positions", Datagram::media(positions),
       {0x00, 0xCD, 0x01, 0x2C, 0x94, 0x91, 0x05, 0x92, 0x00, 0x10, 0x90, 0x94, 0x01, 0xFF, 0xCC, 0xC8,
        0xD2, 0xFF, 0xFF, 0x63, 0xC0}},
      {"audio", Datagram::audio_datagram(empty, audio),
       {0x01, 0x00, 0x90, 0x83, 0x01, 0xCE, 0, 0, 0, 1, 0x02, 0xCE, 1, 2, 3, 4, 0x04, 0xC4, 0x02, 0xAA, 0xBB}},
      {"audio, end of spurt", Datagram::audio_datagram(empty, eos),
       {0x01, 0x00, 0x90, 0x84, 0x01, 0xCE, 0, 0, 0, 1, 0x02, 0xCE, 1, 2, 3, 4, 0x03, 0xC3, 0x04, 0xC4, 0x02,
        0xAA, 0xBB}},
      {"socket", Datagram::socket({SocketAddress::from_raw(32), 1, 200}, payload),
       {0x02, 0x20, 0x01, 0xCC, 0xC8, 0xAA, 0xBB}},
      {"socket, empty payload", Datagram::socket({SocketAddress::from_raw((1ull << 53) - 1), 0, 0}, {}),
       {0x02, 0xCF, 0x00, 0x1F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write(c.d), c.bytes);
    // Into a slice of exactly the right size, and too short by one byte.
    Bytes slice(c.bytes.size());
    ByteWriter sw{std::span<std::uint8_t>(slice)};
    ASSERT_TRUE(c.d.serialize(sw));
    EXPECT_EQ(sw.written(), c.bytes.size());
    EXPECT_EQ(slice, c.bytes);
    Bytes shorter(c.bytes.size() - 1);
    ByteWriter tw{std::span<std::uint8_t>(shorter)};
    EXPECT_FALSE(c.d.serialize(tw));
    // Read back.
    auto back = Datagram::read(c.bytes);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->header, c.d.header);
    if (c.d.header.type == DatagramType::Audio) {
      EXPECT_EQ(back->audio.sequence_number, c.d.audio.sequence_number);
      EXPECT_EQ(back->audio.time_point, c.d.audio.time_point);
      EXPECT_EQ(back->audio.is_end_of_spurt, c.d.audio.is_end_of_spurt);
      EXPECT_EQ(back->audio.ssrc_id, 0u);  // never written
      EXPECT_TRUE(std::ranges::equal(back->audio.payload, c.d.audio.payload));
      // The payload is a view into the input.
      EXPECT_EQ(back->audio.payload.data(), c.bytes.data() + c.bytes.size() - 2);
      EXPECT_EQ(c.d.audio.serialized_size(), c.bytes.size() - 3);
    }
    if (c.d.header.type == DatagramType::Socket) {
      EXPECT_TRUE(std::ranges::equal(back->payload, c.d.payload));
    }
  }
}

TEST(Datagram, ReadErrors) {
  const Bytes audio_head{0x01, 0x00, 0x90};
  Bytes thirteen{0x00, 0x00, 0x9D};
  for (int i = 0; i < 13; ++i) thirteen.push_back(0x90);
  struct Case {
    Bytes bytes;
    const char* error;  // "ok" when it reads
  };
  const std::vector<Case> cases = {
      {{}, "failed to read MessagePack marker"},
      {{0x80}, "the type decoded isn't match with the expected one"},
      {{0x00}, "failed to read MessagePack marker"},
      {{0x00, 0xCD, 0x01}, "failed to read MessagePack data"},
      {{0x00, 0xFF, 0x90}, "out of range integral type conversion attempted"},
      {{0x00, 0xCF, 0, 0, 0, 1, 0, 0, 0, 0, 0x90}, "out of range integral type conversion attempted"},
      {{0x00, 0xD0, 0x05, 0x90}, "ok"},  // a non-negative signed form is accepted
      {{0x00, 0x00, 0x90, 0x00}, "trailing bytes"},
      {{0x00, 0x00, 0xA0}, "the type decoded isn't match with the expected one"},
      {thirteen, "too many channels"},
      {{0x00, 0x00, 0x91, 0x95, 1, 1, 1, 1, 1}, "only 3d position supported"},
      {{0x00, 0x00, 0x91, 0x91, 0x40}, "invalid channel"},
      {{0x00, 0x00, 0x91, 0x91, 0xCD, 0x01, 0x2C}, "out of range integral type conversion attempted"},
      {{0x00, 0x00, 0x91, 0x92, 0x00, 0xCE, 0x80, 0, 0, 0}, "out of range integral type conversion attempted"},
      {{0x00, 0x00, 0x91, 0x92, 0x00, 0xD2, 0x80, 0, 0, 0}, "ok"},
      {{0x02, 0xCF, 0x00, 0x20, 0, 0, 0, 0, 0, 0, 0x00, 0x00}, "out of range integral type conversion attempted"},
      {{0x02, 0x01, 0xFF, 0xFF}, "ok"},  // negative priority and label are read
      {{0x02, 0x01, 0x00}, "failed to read MessagePack marker"},
      {{0x02, 0x01, 0x00, 0x00}, "ok"},
      {cat({audio_head, {0x81, 0xA1, 'x', 0x00}}), "the type decoded isn't match with the expected one"},
      {cat({audio_head, {0x81, 0x03, 0x01}}), "the type decoded isn't match with the expected one"},
      {cat({audio_head, {0x81, 0x04, 0xA1, 'x'}}), "the type decoded isn't match with the expected one"},
      {cat({audio_head, {0x81, 0x04, 0xC4, 0x03, 1}}), "failed to fill whole buffer"},
      {cat({audio_head, {0x81, 0x01, 0xCF, 0, 0, 0, 1, 0, 0, 0, 0}}), "out of range integral type conversion attempted"},
      {cat({audio_head, {0x80, 0x00}}), "trailing bytes"},
      {cat({audio_head, {0x81, 0x09, 0xC1}}), "reserved MessagePack marker 0xC1"},
      {cat({audio_head, {0x82, 0x09}}), "failed to fill whole buffer"},
      {cat({audio_head, {0x80}}), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.bytes), c.error) << testing::PrintToString(c.bytes);
}

TEST(Datagram, ReadingDetails) {
  // [7] is channel 7 at the origin.
  auto d = Datagram::read(Bytes{0x00, 0x00, 0x91, 0x91, 0x07});
  ASSERT_TRUE(d);
  ASSERT_EQ(d->header.media.positions.size(), 1u);
  EXPECT_EQ(d->header.media.positions[0], pos(7, 0, 0, 0));

  // Repeated key keeps the last value; unknown keys are skipped; absent sections are zero.
  auto a = Datagram::read(Bytes{0x01, 0x00, 0x90, 0x84, 0x01, 0x05, 0x09, 0x92, 0xA1, 'x', 0xC0, 0x01, 0x07,
                                0x05, 0xCE, 0, 0, 0, 9});
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->audio.sequence_number, 7u);
  EXPECT_EQ(a->audio.time_point, 0u);
  EXPECT_TRUE(a->audio.payload.empty());
  EXPECT_FALSE(a->audio.is_end_of_spurt);

  // Unknown types: with a media header, without one (no failure), and the rest ignored.
  auto u = Datagram::read(Bytes{0x05, 0x03, 0x91, 0x91, 0x01, 0xFF, 0xFF});
  ASSERT_TRUE(u);
  EXPECT_EQ(u->header.type, DatagramType::Unknown);
  ASSERT_NE(u->header.media_header(), nullptr);
  EXPECT_EQ(u->header.media.peer_id, 3u);
  auto g = Datagram::read(Bytes{0x05, 0xC1, 0x22});
  ASSERT_TRUE(g);
  EXPECT_EQ(g->header.type, DatagramType::Unknown);
  EXPECT_EQ(g->header.media_header(), nullptr);

  // A socket header with priority -1 as a negative fixint.
  auto s = Datagram::read(Bytes{0x02, 0x00, 0xFF, 0x00, 'p'});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->header.socket.priority, -1);
  EXPECT_EQ(s->payload.size(), 1u);

  // The header reader leaves the reader right after the header.
  Bytes b{0x01, 0x00, 0x90, 0x83};
  ByteReader r(b);
  ASSERT_TRUE(DatagramHeader::deserialize(r));
  EXPECT_EQ(r.position(), 3u);
}

TEST(Datagram, WriteRefusals) {
  Bytes out;
  ByteWriter w(out);
  DatagramHeader unknown;
  unknown.type = DatagramType::Unknown;
  EXPECT_FALSE(unknown.serialize(w));
  auto neg = DatagramHeader::make_socket({SocketAddress::from_raw(2), -1, 0}).serialize(w);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().message(), "negative socket priority or label");
  // A slice too short for the payload bytes.
  const Bytes payload(10, 1);
  Bytes small(8);
  ByteWriter sw{std::span<std::uint8_t>(small)};
  auto e = Datagram::audio_datagram({}, {payload, 0, 0, 0, false}).serialize(sw);
  ASSERT_FALSE(e);
}

TEST(Datagram, RandomRoundTrips) {
  std::mt19937 rng(42);
  auto rnd = [&](std::int64_t lo, std::int64_t hi) { return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng); };
  const std::int64_t imin = std::numeric_limits<std::int32_t>::min(), imax = std::numeric_limits<std::int32_t>::max();
  Bytes payload(400);
  for (auto& b : payload) b = static_cast<std::uint8_t>(rnd(0, 255));
  for (int i = 0; i < 2000; ++i) {
    MediaHeader h;
    h.peer_id = static_cast<PeerId>(rnd(0, 0xFFFFFFFF) >> rnd(0, 31));
    const auto n = rnd(0, 12);
    for (int k = 0; k < n; ++k)
      h.positions.push_back(pos(static_cast<unsigned>(rnd(0, 63)), static_cast<std::int32_t>(rnd(imin, imax) >> rnd(0, 31)),
                                static_cast<std::int32_t>(rnd(-1, 1)), static_cast<std::int32_t>(rnd(imin, imax))));
    AudioContent c{ByteView(payload).first(static_cast<std::size_t>(rnd(0, 400))),
                   static_cast<std::uint32_t>(rnd(0, 0xFFFFFFFF)), static_cast<std::uint32_t>(rnd(0, 0xFFFFFFFF)), 0,
                   rnd(0, 1) == 1};
    const Datagram d = i % 3 == 0   ? Datagram::media(h)
                       : i % 3 == 1 ? Datagram::audio_datagram(h, c)
                                    : Datagram::socket({SocketAddress::from_raw(static_cast<std::uint64_t>(rnd(0, (1ll << 53) - 1))),
                                                        static_cast<std::int32_t>(rnd(0, imax)),
                                                        static_cast<std::int32_t>(rnd(0, imax))},
                                                       c.payload);
    const Bytes bytes = write(d);
    auto back = Datagram::read(bytes);
    ASSERT_TRUE(back) << back.error().message();
    ASSERT_EQ(back->header, d.header);
    ASSERT_EQ(write(*back), bytes);
  }
}


TEST(SocketAddress, BitLayout) {
  EXPECT_EQ(SocketAddress::create(0xFFFFFFFF, 0xFFFFF, true)->raw(), (1ull << 53) - 1);
  EXPECT_EQ(SocketAddress::create(1, 0, false)->raw(), 2u);
  EXPECT_EQ(SocketAddress::create(0, 1, false)->raw(), 32u);
  EXPECT_FALSE(SocketAddress::create(0, 0x100000, false));
  std::mt19937 rng(3);
  for (int i = 0; i < 1000; ++i) {
    const PeerId peer = rng();
    const std::uint32_t port = rng() & 0xFFFFF;
    const bool reply = rng() & 1;
    auto a = SocketAddress::create(peer, port, reply);
    ASSERT_TRUE(a);
    EXPECT_LT(a->raw(), SocketAddress::kLimit);
    EXPECT_EQ(a->remote_peer_id(), peer);
    EXPECT_EQ(a->port(), port);
    EXPECT_EQ(a->is_reply(), reply);
  }
  const auto a = SocketAddress::from_raw((1ull << 60) | 0x1234567);
  const auto cleared = a.set_is_reply(false);
  EXPECT_EQ(cleared.raw(), 0x1234566u);
  EXPECT_EQ(a.set_is_reply(true).raw(), 0x1234567u);
}
