#include "protocol/codec.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace velk::protocol;

namespace {

// How a byte stream is cut into arrivals.
enum class Feed { Whole, ByteByByte, RandomSplits };

std::vector<ByteView> cut(const Bytes& all, Feed feed, unsigned seed) {
  std::vector<ByteView> parts;
  ByteView v(all);
  if (feed == Feed::Whole) {
    parts.push_back(v);
  } else if (feed == Feed::ByteByByte) {
    for (std::size_t i = 0; i < v.size(); ++i) parts.push_back(v.subspan(i, 1));
  } else {
    std::mt19937 rng(seed);
    std::size_t i = 0;
    while (i < v.size()) {
      std::size_t n = std::uniform_int_distribution<std::size_t>(0, 7)(rng);
      n = std::min(n, v.size() - i);
      parts.push_back(v.subspan(i, n));
      i += n;
    }
  }
  return parts;
}

struct FrameRun {
  std::vector<Bytes> items;
  std::string error;  // empty when none
  std::size_t left = 0;
};

FrameRun run_msgpack(const Bytes& stream, Feed feed, unsigned seed = 1) {
  FrameRun out;
  StreamBuffer buf;
  MsgPackBytesDecoder dec;
  for (ByteView part : cut(stream, feed, seed)) {
    buf.append(part);
    for (;;) {
      auto r = dec.decode(buf);
      if (!r) {
        out.error = r.error().message;
        out.left = buf.size();
        return out;
      }
      if (!r->has_value()) break;
      out.items.emplace_back((*r)->begin(), (*r)->end());
    }
  }
  out.left = buf.size();
  return out;
}

void expect_same_in_all_feeds(const Bytes& stream, const FrameRun& expected) {
  for (Feed f : {Feed::Whole, Feed::ByteByByte, Feed::RandomSplits}) {
    for (unsigned seed : {1u, 2u, 3u}) {
      auto got = run_msgpack(stream, f, seed);
      EXPECT_EQ(got.items, expected.items) << "feed " << int(f) << " seed " << seed;
      EXPECT_EQ(got.error, expected.error);
      if (expected.error.empty()) {
        EXPECT_EQ(got.left, expected.left);
      }
    }
  }
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

TEST(SkipObject, MarkerTable) {
  struct Case {
    Bytes bytes;
    std::size_t size;  // bytes of the first value
  };
  const std::vector<Case> cases = {
      {{0x05}, 1}, {{0xFF}, 1}, {{0xC0}, 1}, {{0xC2}, 1}, {{0xC3}, 1},
      {{0x81, 0xA2, 0x4F, 0x6B, 0x80}, 5},                 // {"Ok": {}}
      {{0x92, 0x01, 0x02}, 3},
      {{0xA3, 'a', 'b', 'c'}, 4},
      {{0xC4, 0x02, 1, 2}, 4}, {{0xD9, 0x01, 'x'}, 3},
      {{0xC5, 0x00, 0x01, 9}, 4}, {{0xDA, 0x00, 0x00}, 3},
      {{0xC6, 0, 0, 0, 1, 9}, 6}, {{0xDB, 0, 0, 0, 0}, 5},
      {{0xC7, 0x01, 0x05, 0xAA}, 4},
      {{0xC8, 0x00, 0x05, 0x01, 1, 2, 3, 4, 5}, 9},        // ext16 of length 5: 9 bytes
      {{0xC9, 0, 0, 0, 5, 0x01, 1, 2, 3, 4, 5}, 11},       // ext32 of length 5: 11 bytes
      {{0xD4, 1, 2}, 3}, {{0xD5, 1, 2, 3}, 4}, {Bytes(6, 0xD6), 6}, {Bytes(10, 0xD7), 10},
      {cat({{0xD8}, Bytes(17, 0)}), 18},
      {{0xCC, 1}, 2}, {{0xD0, 1}, 2}, {{0xCD, 1, 2}, 3}, {{0xD1, 1, 2}, 3},
      {{0xCA, 0, 0, 0, 0}, 5}, {{0xCE, 0, 0, 0, 0}, 5}, {{0xD2, 0, 0, 0, 0}, 5},
      {cat({{0xCB}, Bytes(8, 0)}), 9}, {cat({{0xCF}, Bytes(8, 0)}), 9}, {cat({{0xD3}, Bytes(8, 0)}), 9},
      {{0xDC, 0x00, 0x02, 0xC0, 0xC0}, 5},
      {{0xDD, 0, 0, 0, 1, 0xC0}, 6},
      {{0xDE, 0x00, 0x01, 0x01, 0x02}, 5},
      {{0xDF, 0, 0, 0, 1, 0x01, 0x02}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    // The value followed by another one: the position must land right before it.
    Bytes b = cat({c.bytes, {0x2A}});
    std::size_t pos = 0;
    ASSERT_TRUE(skip_object(b, pos));
    EXPECT_EQ(pos, c.size);
    // Every strict prefix is the unexpected-end error.
    for (std::size_t n = 0; n < c.size; ++n) {
      std::size_t p = 0;
      auto r = skip_object(ByteView(b).first(n), p);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, IoErrorKind::UnexpectedEof);
      EXPECT_EQ(r.error().message(), "failed to fill whole buffer");
    }
  }
}

TEST(SkipObject, ReservedMarkerFails) {
  Bytes b{0x91, 0xC1};
  std::size_t pos = 0;
  auto r = skip_object(b, pos);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
}

TEST(SkipObject, DeepNestingDoesNotRecurse) {
  Bytes b(10000, 0x91);
  b.push_back(0xC0);
  std::size_t pos = 0;
  ASSERT_TRUE(skip_object(b, pos));
  EXPECT_EQ(pos, b.size());
  // A million levels as well: the walk keeps only a counter.
  Bytes deep(1000000, 0x91);
  deep.push_back(0x00);
  pos = 0;
  ASSERT_TRUE(skip_object(deep, pos));
}

TEST(SkipObject, HugeDeclaredCountsAreUnexpectedEnd) {
  for (Bytes b : {Bytes{0xDD, 0xFF, 0xFF, 0xFF, 0xFF}, Bytes{0xDF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
                  Bytes{0xC6, 0xFF, 0xFF, 0xFF, 0xFF}}) {
    std::size_t pos = 0;
    auto r = skip_object(b, pos);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoErrorKind::UnexpectedEof);
  }
}

TEST(MsgPackBytesDecoder, FramesIdenticallyWhateverTheArrivals) {
  const Bytes ok{0x81, 0xA2, 0x4F, 0x6B, 0x80};
  const Bytes rejected{0x81, 0xA8, 'R', 'e', 'j', 'e', 'c', 't', 'e', 'd', 0x81, 0xA7, 'm', 'e',
                       's', 's', 'a', 'g', 'e', 0xA2, 'n', 'o'};
  const Bytes ext{0xC8, 0x00, 0x05, 0x01, 1, 2, 3, 4, 5};
  Bytes nested(300, 0x91);
  nested.push_back(0x07);

  expect_same_in_all_feeds(cat({ok, rejected, ext, nested}), FrameRun{{ok, rejected, ext, nested}, "", 0});
  // A trailing partial value stays in the buffer.
  expect_same_in_all_feeds(cat({ok, {0x92, 0x01}}), FrameRun{{ok}, "", 2});
  // A malformed value after a good one: the good one comes out, then the error.
  expect_same_in_all_feeds(cat({ok, {0xC1}}), FrameRun{{ok}, "reserved MessagePack marker 0xC1", 0});
}

TEST(MsgPackBytesDecoder, WaitsForTheLastByte) {
  StreamBuffer buf;
  MsgPackBytesDecoder dec;
  auto r = dec.decode(buf);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());  // empty buffer
  const Bytes ok{0x81, 0xA2, 0x4F, 0x6B, 0x80};
  buf.append(ByteView(ok).first(4));
  r = dec.decode(buf);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(buf.size(), 4u);  // nothing consumed
  buf.append(ByteView(ok).subspan(4));
  r = dec.decode(buf);
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(Bytes((*r)->begin(), (*r)->end()), ok);
  EXPECT_TRUE(buf.empty());
}

// Room messages are bounded: a header that announces more than the maximum (a length, or more
// elements than bytes could follow) fails as soon as it is complete, with nothing else buffered.
TEST(MsgPackBytesDecoder, OversizedMessagesFailAtTheirHeader) {
  const std::string too_large = "message larger than " + std::to_string(kMaxRoomMessageSize) + " bytes";
  static_assert(kMaxRoomMessageSize == 0x1010000);
  const Bytes max_bin_header{0xC6, 0x01, 0x00, 0xFF, 0xFB};  // bin32 of the maximum - 5 bytes: fits exactly
  const struct {
    const char* name;
    Bytes header;
  } cases[] = {
      {"str32 of 4 GB", {0xDB, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"bin32 one byte over", {0xC6, 0x01, 0x00, 0xFF, 0xFC}},
      {"ext32 of 4 GB", {0xC9, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"array32 of 4 G elements", {0xDD, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"map32 of 2**23 + 2**15 entries", {0xDF, 0x00, 0x80, 0x80, 0x00}},
      {"array inside a map", {0x81, 0xA1, 'k', 0xDD, 0x01, 0x01, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same_in_all_feeds(c.header, FrameRun{{}, too_large, 0});
  }
  // Right at the maximum: framed once complete.
  Bytes biggest = max_bin_header;
  biggest.resize(kMaxRoomMessageSize, 0xAB);
  auto whole = run_msgpack(biggest, Feed::Whole);
  ASSERT_EQ(whole.items.size(), 1u) << whole.error;
  EXPECT_EQ(whole.items[0].size(), kMaxRoomMessageSize);
}

// A large value trickling in byte by byte is walked once, not again for every byte: this
// array of 300,000 one-byte elements would otherwise take 4.5 * 10^10 steps.
TEST(MsgPackBytesDecoder, TrickledValueIsWalkedOnce) {
  Bytes big{0xDD, 0x00, 0x04, 0x93, 0xE0};  // array32 of 300,000
  big.resize(5 + 300000, 0x01);
  const Bytes tail{0x81, 0xA2, 0x4F, 0x6B, 0x80};
  auto run = run_msgpack(cat({big, tail}), Feed::ByteByByte);
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(run.items, (std::vector<Bytes>{big, tail}));
}

namespace {

// Socket stream items with the data pieces of each message joined, so that runs with
// different arrivals compare equal.
struct SocketRun {
  std::vector<std::uint64_t> lengths;
  std::vector<std::string> contents;
  std::string error;
};

SocketRun run_socket(const Bytes& stream, Feed feed, unsigned seed = 1) {
  SocketRun out;
  StreamBuffer buf;
  SocketStreamDecoder dec;
  for (ByteView part : cut(stream, feed, seed)) {
    buf.append(part);
    for (;;) {
      auto r = dec.decode(buf);
      if (!r) {
        out.error = r.error().message;
        return out;
      }
      if (!r->has_value()) break;
      if (auto* l = std::get_if<SocketStreamLength>(&**r)) {
        out.lengths.push_back(l->length);
        out.contents.emplace_back();
      } else {
        auto d = std::get<SocketStreamData>(**r).bytes;
        EXPECT_FALSE(d.empty());
        out.contents.back().append(d.begin(), d.end());
      }
    }
  }
  return out;
}

}  // namespace

TEST(SocketStreamDecoder, ItemsWhateverTheArrivals) {
  struct Case {
    Bytes stream;
    std::vector<std::uint64_t> lengths;
    std::vector<std::string> contents;
    std::string error;
  };
  const std::string big(300, 'q');
  Bytes big_msg{0xCD, 0x01, 0x2C};
  big_msg.insert(big_msg.end(), big.begin(), big.end());
  const std::vector<Case> cases = {
      {{0x03, 'a', 'b', 'c', 0x00, 0x01, 'z'}, {3, 0, 1}, {"abc", "", "z"}, ""},
      {big_msg, {300}, {big}, ""},
      {{0xD0, 0x02, 'h', 'i'}, {2}, {"hi"}, ""},  // non-negative int8 is a length
      {{0x01, 'x', 0xA1, 'y'}, {1}, {"x"}, "the type decoded isn't match with the expected one"},
      {{0xFF}, {}, {}, "out of range integral type conversion attempted"},
      {{0xD3, 0x80, 0, 0, 0, 0, 0, 0, 0}, {}, {}, "out of range integral type conversion attempted"},
  };
  for (const auto& c : cases) {
    for (Feed f : {Feed::Whole, Feed::ByteByByte, Feed::RandomSplits}) {
      SCOPED_TRACE(testing::PrintToString(c.stream) + " feed " + std::to_string(int(f)));
      auto got = run_socket(c.stream, f, 7);
      EXPECT_EQ(got.lengths, c.lengths);
      EXPECT_EQ(got.contents, c.contents);
      EXPECT_EQ(got.error, c.error);
    }
  }
}

TEST(SocketStreamDecoder, LoneHeaderMarkerWaits) {
  StreamBuffer buf;
  SocketStreamDecoder dec;
  const Bytes b{0xCD};
  buf.append(b);
  auto r = dec.decode(buf);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(buf.size(), 1u);
}

TEST(SocketStreamEncoder, RoundTripThroughDecoder) {
  SocketStreamEncoder enc;
  Bytes out;
  const Bytes msg{'h', 'e', 'l', 'l', 'o'};
  for (std::uint64_t len : {std::uint64_t{0}, std::uint64_t{5}}) {
    enc.encode(SocketStreamLength{len}, out);
    if (len) enc.encode(SocketStreamData{msg}, out);
  }
  EXPECT_EQ(out, (Bytes{0x00, 0x05, 'h', 'e', 'l', 'l', 'o'}));
  Bytes wide;
  enc.encode(SocketStreamLength{70000}, wide);
  EXPECT_EQ(wide, (Bytes{0xCE, 0x00, 0x01, 0x11, 0x70}));
  auto run = run_socket(out, Feed::ByteByByte);
  EXPECT_EQ(run.lengths, (std::vector<std::uint64_t>{0, 5}));
  EXPECT_EQ(run.contents, (std::vector<std::string>{"", "hello"}));
}
