// HTTP/3 frame, SETTINGS and QPACK codecs, without sockets.
#include "transport/frame.hpp"
#include "transport/qpack.hpp"
#include "transport/varint.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace velk::transport {
namespace {

using V = std::vector<std::uint8_t>;

// Reads hex pairs and skips every non-hex character, so spaced and grouped strings work. A
// trailing odd digit is dropped, and an empty string gives an empty vector.
V hex(const std::string& s) {
  V out;
  std::string digits;
  for (char c : s)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}
// Takes the first vector by value so that calls can nest, as in cat(cat(a, b), c).
V cat(V a, const V& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
V str(std::string_view s) { return V(s.begin(), s.end()); }

// Outcome of decoding one frame from bytes delivered in the given pieces,
// retried after every piece as the stream reader does.
struct Outcome {
  bool ok = false;
  std::string what;       // Frame::debug() or FrameError::debug()
  std::size_t consumed = 0;
  std::optional<Frame> frame;
};

// Pushes each piece into one chain and decodes again from a fresh Cursor at the chain's start.
// This works only because an Incomplete result must consume nothing, which is checked below. For
// 00 03 61 62 63 cut at {2}, the first try is Incomplete and the second yields Data(3 bytes) with
// 5 consumed. If every try is Incomplete, the last try's outcome is returned.
Outcome decode_split(const V& bytes, const std::vector<std::size_t>& cuts) {
  BufferChain chain;
  std::size_t prev = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(bytes.size());
  Outcome last;
  for (std::size_t end : ends) {
    if (end < prev) continue;
    chain.push(Bytes::copy(bytes.data() + prev, end - prev));
    prev = end;
    Cursor c(chain);
    auto r = Frame::decode(c);
    if (!r && r.error().kind == FrameError::Incomplete) {
      EXPECT_EQ(c.consumed(), 0u);
      last = {false, r.error().debug(), 0, std::nullopt};
      continue;
    }
    // Any result other than Incomplete ends the loop, so later pieces are never pushed and
    // consumed covers only the first complete frame.
    if (r) return {true, r->debug(), c.consumed(), *r};
    return {false, r.error().debug(), c.consumed(), std::nullopt};
  }
  return last;
}

// Decodes whole, byte by byte and at random splits; all must agree.
Outcome decode_all_ways(const V& bytes) {
  Outcome whole = decode_split(bytes, {});
  std::vector<std::size_t> each;
  for (std::size_t i = 1; i < bytes.size(); ++i) each.push_back(i);
  Outcome bytewise = decode_split(bytes, each);
  EXPECT_EQ(whole.what, bytewise.what);
  EXPECT_EQ(whole.consumed, bytewise.consumed);
  // A fixed seed keeps the random splits the same on every run. Each inner position becomes a cut
  // with a chance of about one in three, and inputs shorter than two bytes get no random rounds.
  std::mt19937 rng(42);
  for (int round = 0; round < 20 && bytes.size() > 1; ++round) {
    std::vector<std::size_t> cuts;
    for (std::size_t i = 1; i < bytes.size(); ++i)
      if (rng() % 3 == 0) cuts.push_back(i);
    Outcome split = decode_split(bytes, cuts);
    EXPECT_EQ(whole.what, split.what);
    EXPECT_EQ(whole.consumed, split.consumed);
  }
  return whole;
}

// The 25 bytes are a two-byte frame header followed by the 23-byte payload that
// client_settings().size() is expected to report.
const V kClientSettings = hex("04 17 08 01 33 01 80 FF D2 77 01 AB 60 37 42 01 C0 00 00 00 C6 71 70 6A 01");

Settings client_settings() {
  Settings s;
  s.enable_connect_protocol = 1;
  s.h3_datagram = 1;
  s.h3_datagram_draft4 = 1;
  s.enable_webtransport_draft4 = 1;
  s.webtransport_max_sessions = 1;
  return s;
}

// The values sit on both sides of the points where the QUIC variable-length encoding grows from
// one byte to two, four and eight, plus the largest encodable value. Dropping the last byte of any
// encoding must fail rather than yield a shorter value.
TEST(Varint, RoundTripsAtLengthBoundaries) {
  for (std::uint64_t v : std::vector<std::uint64_t>{0, 63, 64, 16383, 16384, 1073741823, 1073741824, kVarIntMax}) {
    V out;
    ASSERT_TRUE(varint_append(out, v));
    EXPECT_EQ(out.size(), varint_size(v));
    std::size_t used = 0;
    EXPECT_EQ(varint_decode(out.data(), out.size(), &used), v);
    EXPECT_EQ(used, out.size());
    EXPECT_FALSE(varint_decode(out.data(), out.size() - 1).has_value());
  }
  V out;
  EXPECT_FALSE(varint_append(out, kVarIntMax + 1));
  EXPECT_TRUE(out.empty());
}

TEST(Settings, ClientSettingsEncodeToKnownBytes) {
  V out;
  ASSERT_TRUE(Frame(client_settings()).encode(out));
  EXPECT_EQ(out, kClientSettings);
  // Settings::size() is the payload length alone, without the type and length bytes.
  EXPECT_EQ(client_settings().size(), 23u);
  Outcome o = decode_all_ways(kClientSettings);
  ASSERT_TRUE(o.ok) << o.what;
  EXPECT_EQ(*o.frame->get<Settings>(), client_settings());
  EXPECT_EQ(o.consumed, kClientSettings.size());
}

TEST(Settings, PayloadErrorsAndUnknownIds) {
  struct Case {
    const char* payload;
    const char* expect;  // debug text of the outcome
  };
  const Case cases[] = {
      {"33 01 33 00", "Settings(0x33 was repeated)"},
      {"33 01 33 01", "Settings(0x33 was repeated)"},
      {"33 01 08", "Settings(invalid format)"},
      {"80 FF D2", "Settings(invalid format)"},  // cut inside an id
  };
  // Each payload is shorter than 64 bytes, so a single raw length byte is a valid varint. The
  // frame is then type 0x04, one length byte and the payload.
  for (const Case& c : cases) {
    V payload = hex(c.payload);
    V frame = cat(V{0x04, static_cast<std::uint8_t>(payload.size())}, payload);
    Outcome o = decode_all_ways(frame);
    EXPECT_FALSE(o.ok) << c.payload;
    EXPECT_EQ(o.what, c.expect) << c.payload;
    EXPECT_EQ(o.consumed, frame.size()) << "an error consumes the frame";
  }
  // Unknown and reserved ids are skipped.
  V frame = hex("04 07 21 05 33 01 41 00 07");
  // Unrecognised pairs in this payload are skipped rather than rejected. A setting missing from
  // the payload, such as qpack_blocked_streams, keeps 0.
  Outcome o = decode_all_ways(frame);
  ASSERT_TRUE(o.ok) << o.what;
  EXPECT_EQ(o.frame->get<Settings>()->h3_datagram, 1u);
  EXPECT_EQ(o.frame->get<Settings>()->qpack_blocked_streams, 0u);

  SettingsError rep{SettingsError::Repeated, 0x33};
  EXPECT_EQ(FrameError({FrameError::Settings, rep, {}, 0}).text(), "failed parsing settings(0x33 was repeated)");
}

TEST(Frame, IncompleteAsksForWhatIsMissing) {
  struct Case {
    const char* bytes;
    std::uint64_t need;
  };
  // need is the total number of bytes the frame requires, counted from its first byte. "04 05 01
  // 02 03" has a one-byte type, a one-byte length of 5 and five payload bytes, so 7. In "00 40"
  // the length varint's first byte announces two bytes, so the header alone needs 3.
  const Case cases[] = {{"04", 2}, {"", 1}, {"04 05 01 02 03", 7}, {"40", 2}, {"00 40", 3}, {"00 03 61", 5}};
  for (const Case& c : cases) {
    BufferChain chain;
    chain.push(Bytes(hex(c.bytes)));
    Cursor cur(chain);
    auto r = Frame::decode(cur);
    ASSERT_FALSE(r) << c.bytes;
    EXPECT_EQ(r.error().kind, FrameError::Incomplete) << c.bytes;
    EXPECT_EQ(r.error().value, c.need) << c.bytes;
    EXPECT_EQ(cur.consumed(), 0u);
    EXPECT_EQ(r.error().text(), "not enough data in buffer");
  }
}

TEST(Frame, DecodesEachKind) {
  struct Case {
    const char* bytes;
    const char* expect;
    std::size_t consumed;
  };
  // consumed stops at the frame's end, so trailing bytes such as AA BB after a bidi-stream signal,
  // or 09 after a Data payload, stay unread. UnknownFrame outcomes are errors, as the final check
  // shows for 0x07, yet they still consume the whole frame.
  const Case cases[] = {
      {"40 41 00 AA BB", "WebTransportBidiStream(0)", 3},
      {"40 41 40 41", "WebTransportBidiStream(65)", 4},
      {"21 02 AB CD EE", "Reserved(0x21, 2 bytes)", 4},
      {"40 40 00", "Reserved(0x40, 0 bytes)", 3},
      {"07 01 00 FF", "UnknownFrame(0x07)", 3},
      {"03 00", "UnknownFrame(0x03)", 2},
      {"0D 01 05", "UnknownFrame(0x0d)", 3},
      {"05 00", "UnknownFrame(0x05)", 2},
      {"00 03 61 62 63 09", "Data(3 bytes)", 5},
      {"00 00", "Data(0 bytes)", 2},
      {"01 03 00 00 D9", "Headers { :status: \"200\", 0 fields }", 5},
  };
  for (const Case& c : cases) {
    Outcome o = decode_all_ways(hex(c.bytes));
    EXPECT_EQ(o.what, c.expect) << c.bytes;
    EXPECT_EQ(o.consumed, c.consumed) << c.bytes;
  }
  BufferChain chain;
  chain.push(Bytes(hex("07 01 00")));
  Cursor cur(chain);
  EXPECT_EQ(Frame::decode(cur).error().text(), "unknown frame of type 0x07");
}

TEST(Frame, DataPayloadInsideOneChunkIsNotCopied) {
  BufferChain chain;
  Bytes chunk(hex("00 03 61 62 63"));
  chain.push(chunk);
  Cursor cur(chain);
  auto r = Frame::decode(cur);
  ASSERT_TRUE(r);
  // When the payload lies inside one pushed chunk, the DataFrame refers into that chunk's buffer
  // instead of copying it.
  EXPECT_TRUE(r->get<DataFrame>()->payload.shares_buffer_with(chunk));
  EXPECT_EQ(r->get<DataFrame>()->payload.view(), "abc");
}

TEST(Frame, EncodeDecodeRoundTrip) {
  auto block = std::make_shared<HeaderBlock>();
  block->pseudo.method = Bytes::from("CONNECT");
  block->pseudo.path = Bytes::from("/x?y=z");
  block->pseudo.status = Bytes::from("204");
  block->fields.append("origin", Bytes::from("null"));
  block->fields.append("x-custom", Bytes::from(std::string(300, 'v')));
  block->fields.append("origin", Bytes::from("second"));
  // The 300-byte value needs a multi-byte length prefix, and the repeated origin checks that
  // duplicates survive in order. 0x21 + 0x1F * 3 is a reserved frame type of the form 0x21 + 0x1F
  // * N.
  std::vector<Frame> frames = {Frame(DataFrame{Bytes::from("hello")}), Frame(client_settings()), Frame(block),
                               Frame(ReservedFrame{0x21 + 0x1F * 3, Bytes::from("rr")}),
                               Frame(WebTransportBidiStream{1234})};
  for (const Frame& f : frames) {
    V out;
    ASSERT_TRUE(f.encode(out));
    Outcome o = decode_all_ways(out);
    ASSERT_TRUE(o.ok) << f.debug() << " -> " << o.what;
    // Equal debug texts stand in for equal frames, so the round trip is judged by what debug()
    // prints.
    EXPECT_EQ(o.what, f.debug());
    EXPECT_EQ(o.consumed, out.size());
  }
  V out;
  Frame(block).encode(out);
  Outcome o = decode_split(out, {});
  const HeaderBlock* h = o.frame->headers();
  ASSERT_NE(h, nullptr);
  ASSERT_NE(h->fields.get("origin"), nullptr);
  ASSERT_EQ(h->fields.get("origin")->size(), 2u);
  EXPECT_EQ((*h->fields.get("origin"))[1].view(), "second");
  EXPECT_EQ((*h->fields.get("x-custom"))[0].size(), 300u);
  EXPECT_EQ(h->pseudo.path->view(), "/x?y=z");
}

// Builds the encoded field section of a WebTransport CONNECT request, with five pseudo-headers and
// one origin field.
V connect_section(const std::string& path) {
  HeaderBlock b;
  b.pseudo.method = Bytes::from("CONNECT");
  b.pseudo.scheme = Bytes::from("https");
  b.pseudo.authority = Bytes::from(".");
  b.pseudo.path = Bytes::from(path);
  b.pseudo.protocol = Bytes::from("webtransport");
  b.fields.append("origin", Bytes::from("null"));
  V out;
  encode_field_section(b, out);
  return out;
}

TEST(Qpack, ConnectRequestEncoding) {
  std::string path = "/?api-version=v2&version=2.1.0&platform=x86_64-linux&uid=abc";
  // The expectation is built in order: a fixed prefix ending with the path length, the path,
  // :protocol as a literal name and value, then origin by static name reference with a literal
  // value. Pushing the length as one raw byte holds only for short paths like this one.
  V expect = hex("00 00 CF D7 50 01 2E 51");
  expect.push_back(static_cast<std::uint8_t>(path.size()));
  expect = cat(expect, str(path));
  expect = cat(expect, cat(hex("27 02"), str(":protocol")));
  expect = cat(expect, cat(hex("0C"), str("webtransport")));
  expect = cat(expect, cat(hex("5F 4B 04"), str("null")));
  EXPECT_EQ(connect_section(path), expect);
}

TEST(Qpack, EncodingOfSingleLines) {
  struct Case {
    const char* name;
    std::string value;
    V expect;
  };
  const Case cases[] = {
      {":method", "CONNECT", hex("CF")},
      {":status", "200", hex("D9")},
      {":status", "421", hex("FF 06")},                     // index 69
      {"x-frame-options", "sameorigin", hex("FF 23")},      // index 98
      {":status", "299", cat(hex("5F 09 03"), str("299"))},  // name of index 24
      {"user-agent", "u", cat(hex("5F 50 01"), str("u"))}, // index 95
      {":protocol", "webtransport", cat(cat(cat(hex("27 02"), str(":protocol")), hex("0C")), str("webtransport"))},
  };
  for (const Case& c : cases) {
    HeaderBlock b;
    // Pseudo-headers go into the dedicated pseudo slots rather than the field list. Only :method,
    // :status and :protocol are handled, since those are the names the cases use.
    if (c.name[0] == ':') {
      if (std::string(c.name) == ":method") b.pseudo.method = Bytes::from(c.value);
      if (std::string(c.name) == ":status") b.pseudo.status = Bytes::from(c.value);
      if (std::string(c.name) == ":protocol") b.pseudo.protocol = Bytes::from(c.value);
    } else {
      b.fields.append(c.name, Bytes::from(c.value));
    }
    V out;
    encode_field_section(b, out);
    // Every encoded section starts with two zero bytes, a zero Required Insert Count and Delta
    // Base, so no line refers to a dynamic table.
    EXPECT_EQ(out, cat(hex("00 00"), c.expect)) << c.name << " " << c.value;
  }
}

TEST(Qpack, PrefixedLengthOf300) {
  V out;
  // With a 7-bit prefix, 300 exceeds the prefix maximum of 127, so 0x7F is written first and 173
  // remains. 173 % 128 = 45 plus the continuation bit gives 0xAD, then 173 / 128 = 1 gives 0x01.
  encode_string(0x00, 7, std::string(300, 'a'), out);
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(V(out.begin(), out.begin() + 3), hex("7F AD 01"));
  BufferChain chain;
  chain.push(Bytes(out));
  Cursor cur(chain);
  LimitedCursor lc(cur, out.size());
  auto s = decode_string(lc.read_u8(), 7, lc);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size(), 300u);
  EXPECT_EQ(lc.remaining(), 0u);
}

// Decodes a field section given as a HEADERS payload.
std::string decode_payload(const V& payload) {
  // Wraps the payload in a HEADERS frame, type 0x01 with a varint length, so it goes through the
  // same multi-way decode as other frames.
  V frame = {0x01};
  varint_append(frame, payload.size());
  frame = cat(frame, payload);
  return decode_all_ways(frame).what;
}

TEST(Qpack, FieldSectionDecodingCases) {
  struct Case {
    V payload;
    std::string expect;
  };
  // References to the dynamic table or to post-base entries report not supported. A static index
  // past the table or an unknown pseudo-header reports malformed, and truncation anywhere reports
  // unexpected end. A tab inside a value is accepted, but a newline is not.
  const Case cases[] = {
      {hex("00 00 D9"), "Headers { :status: \"200\", 0 fields }"},
      {hex("00 00 99"), "Headers(not supported)"},
      {hex("01 00 D9"), "Headers(not supported)"},
      {hex("00"), "Headers(unexpected end)"},
      {hex("00 00 FF 24"), "Headers(malformed)"},              // static index 99
      {hex("00 00 D9 D9"), "Headers(repeated pseudo-header)"},
      {hex("00 00 D9 5F 09 03 32 30 34"), "Headers(repeated pseudo-header)"},
      {cat(hex("00 00 23 3A 78 79 01"), str("z")), "Headers(malformed)"},   // ":xy"
      {cat(hex("00 00 5F 50 02"), str("a\n")), "Headers(failed to parse header value)"},
      {cat(hex("00 00 5F 50 03"), str("a\tb")), "Headers {, 1 fields }"},
      {cat(hex("00 00 22 41 42 01"), str("v")), "Headers(invalid HTTP header name)"},  // "AB"
      {hex("00 00 10"), "Headers(not supported)"},             // post-base index
      {hex("00 00 00"), "Headers(not supported)"},             // post-base name reference
      {hex("00 00 40 00"), "Headers(not supported)"},          // dynamic name reference
      {hex("00 00 5F"), "Headers(unexpected end)"},
      {hex("00 00 5F 50 05 61"), "Headers(unexpected end)"},
      {hex("00 00 FF FF FF FF FF FF FF FF FF FF 01"), "Headers(malformed)"},  // ninth continuation byte continues
      // Pseudo-headers in any position.
      {cat(hex("00 00 5F 4B 01"), cat(str("x"), hex("D9"))), "Headers { :status: \"200\", 1 fields }"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_payload(c.payload), c.expect);
}

// Huffman strings as an HTTP/3 peer sends them (RFC 7541 C.4 examples and aioquic's status).
TEST(Qpack, HuffmanDecoding) {
  struct Case {
    V input;
    bool ok;
    std::string expect;
  };
  const Case cases[] = {
      {hex("f1e3 c2e5 f23a 6ba0 ab90 f4ff"), true, "www.example.com"},
      {hex("a8eb 1064 9cbf"), true, "no-cache"},
      {hex("25a8 49e9 5ba9 7d7f"), true, "custom-key"},
      {hex("25a8 49e9 5bb8 e8b4 bf"), true, "custom-value"},
      {hex("6402"), true, "302"},
      {V{}, true, ""},
      {hex("ff"), false, ""},             // 8 padding bits
      {hex("1f"), true, "a"},             // "a" (00011) then three padding 1-bits
      {hex("00"), false, ""},             // "0" (00000) then padding 000 is not all ones
      {hex("ffff ffff"), false, ""},      // EOS inside the input
  };
  for (const Case& c : cases) {
    auto r = huffman_decode(c.input.data(), c.input.size());
    std::string in = testing::PrintToString(c.input);
    EXPECT_EQ(bool(r), c.ok) << in;
    // The text is compared only when decoding succeeded as expected; an unexpected success or
    // failure is already reported by the check above.
    if (r && c.ok) {
      EXPECT_EQ(std::string(r->begin(), r->end()), c.expect) << in;
    }
    if (!r) {
      EXPECT_EQ(r.error().kind, QpackError::Malformed);
    }
  }
}

TEST(Qpack, HuffmanCodedLinesInASection) {
  // ":status" by name reference with a Huffman value, and a Huffman literal name.
  V payload = cat(hex("00 00 5F 09 82"), hex("6402"));            // :status "302" (H bit set in 0x82)
  payload = cat(payload, cat(hex("2F 01"), hex("25a8 49e9 5ba9 7d7f")));   // name 8 bytes: H=0x08 set, len 7+1
  payload = cat(payload, hex("89 25a8 49e9 5bb8 e8b4 bf"));
  // The literal name and value count as the one ordinary field, and :status comes from the name
  // reference.
  EXPECT_EQ(decode_payload(payload), "Headers { :status: \"302\", 1 fields }");
}

TEST(Qpack, SearchPrefersFullMatchThenLowestName) {
  // A full name-and-value match wins over a name-only match: :status 200 hits index 25, while 201
  // falls back to the name at index 24.
  EXPECT_EQ(search(":status", "200").kind, SearchResult::NameValue);
  EXPECT_EQ(search(":status", "200").index, 25u);
  EXPECT_EQ(search(":status", "201").kind, SearchResult::NameOnly);
  EXPECT_EQ(search(":status", "201").index, 24u);
  EXPECT_EQ(search("x-nothing", "").kind, SearchResult::None);
  EXPECT_EQ(static_entry(98).value, "sameorigin");
  EXPECT_EQ(static_entry(0).name, ":authority");
}

TEST(Qpack, FieldMapIsBounded) {
  V payload = hex("00 00");
  // Each 0xC2 byte after the two-byte prefix is one indexed line, so the payload holds kMaxEntries
  // + 1 lines. The decoder must refuse the last one instead of growing the map.
  payload.resize(2 + HeaderMap::kMaxEntries + 1, 0xC2);  // "age: 0" lines, one too many
  V frame = {0x01};
  varint_append(frame, payload.size());
  EXPECT_EQ(decode_split(cat(frame, payload), {}).what, "Headers(malformed)");
}

}  // namespace
}  // namespace velk::transport
