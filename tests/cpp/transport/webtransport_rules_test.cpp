// WebTransport session rules, request paths and address ordering, without sockets.
#include "transport/connect.hpp"
#include "transport/frame_reader.hpp"
#include "transport/webtransport.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>

namespace velk::transport {
namespace {

using V = std::vector<std::uint8_t>;
using ReadItem = std::optional<Result<Frame, FrameError>>;

// Keeps only the hex digits, so spaces are ignored, and turns each pair into one byte: "40 64"
// gives {0x40, 0x64}. An odd trailing digit is dropped.
V hex(const std::string& s) {
  V out;
  std::string d;
  for (char c : s)
    if (std::isxdigit(static_cast<unsigned char>(c))) d += c;
  for (std::size_t i = 0; i + 1 < d.size(); i += 2) out.push_back(std::stoi(d.substr(i, 2), nullptr, 16));
  return out;
}

// Empty input stands for a stream that ended and gives nullopt. Otherwise the bytes go into a
// single-buffer chain and exactly one Frame::decode runs, matching a frame reader's result type.
ReadItem decode_one(const V& bytes) {
  if (bytes.empty()) return std::nullopt;
  BufferChain chain;
  chain.push(Bytes(bytes));
  Cursor c(chain);
  return Frame::decode(c);
}

TEST(WebTransportBytes, ControlStreamAndHeaders) {
  // Compared byte for byte against the fixed preamble.
  EXPECT_EQ(control_stream_preamble(),
            hex("00 04 17 08 01 33 01 80 FF D2 77 01 AB 60 37 42 01 C0 00 00 00 C6 71 70 6A 01"));
  // The datagram prefix is the quarter of the CONNECT stream's id; its streams carry the whole id.
  for (auto [stream, prefix] : {std::pair{0u, "00"}, std::pair{400u, "40 64"}}) {
    const SessionId session{stream};
    V written(session.prefix_size());
    session.write_prefix(written.data());
    EXPECT_EQ(written, hex(prefix));
  }
  const V datagram = hex("40 64 AA BB");
  // open yields the bytes after a matching prefix. It gives nothing for another session's prefix
  // (stream 404) or for a datagram too short to hold a prefix.
  auto body = SessionId{400}.open(datagram);
  ASSERT_TRUE(body);
  EXPECT_EQ(V(body->begin(), body->end()), hex("AA BB"));
  EXPECT_FALSE(SessionId{404}.open(datagram));
  EXPECT_FALSE(SessionId{0}.open(hex("40")));
  // datagram_prefix_size gives the prefix length, and nothing for a prefix it cannot read.
  EXPECT_EQ(datagram_prefix_size(datagram), 2u);
  EXPECT_FALSE(datagram_prefix_size(hex("80 00")));
  EXPECT_EQ(uni_stream_header(SessionId{400}), hex("40 54 41 90"));
  // The request must decode back into a single frame with a header block whose authority is "."
  // and whose origin field is "null".
  V frame = connect_request_frame("/?api-version=v2");
  EXPECT_EQ(frame[0], 0x01);
  auto decoded = decode_one(frame);
  ASSERT_TRUE(decoded && *decoded);
  const HeaderBlock* h = decoded->value().headers();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->pseudo.authority->view(), ".");
  EXPECT_EQ(h->fields.get("origin")->front().view(), "null");
}

TEST(WebTransportRules, ConnectResponseOutcome) {
  struct Case {
    // Two cases without a usable status, a header block lacking one and a frame of another type,
    // both report "444".
    V bytes;  // the first frame on the response stream (empty: the stream ended)
    std::string expect;
  };
  const Case cases[] = {
      {hex("01 03 00 00 D9"), "ok"},
      {V{0x01, 0x08, 0x00, 0x00, 0x5F, 0x09, 0x03, '5', '0', '1'}, "server does not support api version"},
      {hex("01 03 00 00 DB"), "\"404\""},
      {V{0x01, 0x06, 0x00, 0x00, 0x5F, 0x09, 0x01, '2'}, "\"2\""},
      {hex("01 02 00 00"), "\"444\""},
      {hex("00 01 61"), "\"444\""},
      {{}, "not enough data in buffer"},
      {hex("07 00"), "unknown frame of type 0x07"},
  };
  for (const Case& c : cases) {
    // response_outcome takes decode_one's result directly, so an ended stream, a decode error and
    // a header frame all go through the same call.
    auto r = response_outcome(decode_one(c.bytes));
    EXPECT_EQ(r ? std::string("ok") : r.error().text(), c.expect);
  }
}

// Feeds the frames in order to one fresh ControlStreamRules and stops at the first abort,
// formatted as "code reason". With end set it then feeds end-of-stream. It returns "open" if
// nothing aborted.
std::string control_run(const std::vector<V>& frames, bool end = false) {
  ControlStreamRules rules;
  for (const V& f : frames) {
    if (auto a = rules.on_read(decode_one(f))) return fmt::format("{:#x} {}", to_varint(a->code), a->reason);
  }
  if (end) {
    if (auto a = rules.on_read(std::nullopt)) return fmt::format("{:#x} {}", to_varint(a->code), a->reason);
  }
  return "open";
}

// dgram and draft4_only are the two accepted first frames; other first frames give 0x10a or 0x109.
// After a valid start, repeating the first frame or a wrong type gives 0x105, and a truncated
// frame gives 0x106. A stream that ends gives 0x104.
TEST(WebTransportRules, ServerControlStream) {
  const V dgram = hex("04 02 33 01");
  const V draft4_only = hex("04 05 80 FF D2 77 01");
  EXPECT_EQ(control_run({dgram}), "open");
  EXPECT_EQ(control_run({draft4_only}), "open");
  EXPECT_EQ(control_run({hex("04 02 08 01")}), "0x10a datagrams must be enabled");
  EXPECT_EQ(control_run({hex("04 00")}), "0x10a datagrams must be enabled");
  EXPECT_EQ(control_run({hex("00 00")}), "0x109 first frame must be a valid settings frame");
  EXPECT_EQ(control_run({hex("04 04 33 01 33 01")}), "0x109 first frame must be a valid settings frame");
  EXPECT_EQ(control_run({}, true), "0x109 first frame must be a valid settings frame");
  EXPECT_EQ(control_run({dgram, hex("21 01 00"), hex("21 00")}), "open");
  EXPECT_EQ(control_run({dgram, hex("07 01 00")}), "0x105 received unknown frame in control stream");
  EXPECT_EQ(control_run({dgram, hex("0D 01 00")}), "0x105 received unknown frame in control stream");
  EXPECT_EQ(control_run({dgram, dgram}), "0x105 received forbidden frame in control stream");
  EXPECT_EQ(control_run({dgram, hex("00 00")}), "0x105 received forbidden frame in control stream");
  EXPECT_EQ(control_run({dgram, hex("01 03 00 00 D9")}), "0x105 received forbidden frame in control stream");
  EXPECT_EQ(control_run({dgram, hex("04 02 33")}), "0x106 unexpected error");
  EXPECT_EQ(control_run({dgram}, true), "0x104 control stream closed");
}

TEST(WebTransportRules, StreamTypes) {
  // Only these two type values are recognised; other values give nothing.
  EXPECT_EQ(stream_type_from(0x00), StreamType::Control);
  EXPECT_EQ(stream_type_from(0x54), StreamType::WebTransport);
  EXPECT_FALSE(stream_type_from(0x21));
  EXPECT_FALSE(stream_type_from(0x41));
}

// The path is optional so a request without one can be classified.
HeaderBlock request(std::string method, std::string scheme, std::string protocol, std::optional<std::string> path) {
  HeaderBlock h;
  h.pseudo.method = Bytes::from(method);
  h.pseudo.scheme = Bytes::from(scheme);
  h.pseudo.protocol = Bytes::from(protocol);
  if (path) h.pseudo.path = Bytes::from(*path);
  return h;
}

// A correct request gives 200. A wrong method, scheme or protocol, or a missing path, gives 421.
// Missing query parameters give 400. An api-version that is not accepted gives 501, which includes
// v2 when the second argument lists only "v1".
TEST(WebTransportRules, ClassifyRequest) {
  const std::string q = "/?api-version=v2&version=2.1.0&uid=u";
  EXPECT_EQ(classify_request(request("CONNECT", "https", "webtransport", q)).status, "200");
  EXPECT_EQ(classify_request(request("GET", "https", "webtransport", q)).status, "421");
  EXPECT_EQ(classify_request(request("CONNECT", "http", "webtransport", q)).status, "421");
  EXPECT_EQ(classify_request(request("CONNECT", "https", "websocket", q)).status, "421");
  EXPECT_EQ(classify_request(request("CONNECT", "https", "webtransport", std::nullopt)).status, "421");
  EXPECT_EQ(classify_request(request("CONNECT", "https", "webtransport", "/?version=1&uid=u")).status, "400");
  EXPECT_EQ(classify_request(request("CONNECT", "https", "webtransport", "/")).status, "400");
  EXPECT_EQ(classify_request(request("CONNECT", "https", "webtransport", "/?api-version=v3&version=1&uid=u")).status, "501");
  EXPECT_EQ(classify_request(request("CONNECT", "https", "webtransport", q), {"v1"}).status, "501");
  HeaderBlock d = request("CONNECT", "https", "webtransport", q);
  d.fields.append("sec-webtransport-http3-draft02", Bytes::from("1"));
  // Only the draft02 header sets the flag.
  EXPECT_TRUE(classify_request(d).draft02);
  EXPECT_FALSE(classify_request(request("CONNECT", "https", "webtransport", q)).draft02);
}

TEST(WebTransportRules, UniStreamAllowanceFollowsUse) {
  std::vector<std::uint64_t> limits;
  // The callback receives each new limit. The trace starts at a limit of 20 and changes only when
  // the unused credit reaches 10 (a raise) or 30 (a cut).
  OpenUniStreamTracker t([&](std::uint64_t l) { limits.push_back(l); });
  for (int i = 0; i < 9; ++i) t.opened();
  EXPECT_TRUE(limits.empty());
  t.opened();  // 10 open: 10 credits left
  EXPECT_EQ(limits, std::vector<std::uint64_t>({30}));
  for (int i = 0; i < 10; ++i) t.opened();  // 20 open
  EXPECT_EQ(limits, std::vector<std::uint64_t>({30, 40}));
  for (int i = 0; i < 9; ++i) t.released();  // 11 open: 29 unused
  EXPECT_EQ(limits.size(), 2u);
  t.released();  // 10 open: 30 unused
  EXPECT_EQ(limits, std::vector<std::uint64_t>({30, 40, 20}));
  EXPECT_EQ(t.open(), 10u);
  EXPECT_EQ(t.limit(), 20u);
}

TEST(ConnectRules, AddressFamiliesAlternate) {
  // Addresses 10.0.0.n and fd00::n with port 1, so the cases compare order only.
  auto v4 = [](int n) { return asio::ip::udp::endpoint(asio::ip::make_address_v4("10.0.0." + std::to_string(n)), 1); };
  auto v6 = [](int n) { return asio::ip::udp::endpoint(asio::ip::make_address_v6("fd00::" + std::to_string(n)), 1); };
  struct Case {
    std::vector<asio::ip::udp::endpoint> in, out;
  };
  // alternate_families reorders in place, starting with IPv4 and interleaving. Leftovers of the
  // larger family keep their order at the end, and a single family or an empty list stays as it
  // is.
  const Case cases[] = {
      {{v6(1), v6(2), v4(1), v4(2)}, {v4(1), v6(1), v4(2), v6(2)}},
      {{v6(1), v6(2)}, {v6(1), v6(2)}},
      {{v4(1), v4(2), v6(1)}, {v4(1), v6(1), v4(2)}},
      {{v4(1), v4(2), v4(3)}, {v4(1), v4(2), v4(3)}},
      {{}, {}},
  };
  // Each case is copied so its `in` list can be reordered although the array is const.
  for (Case c : cases) {
    alternate_families(c.in);
    EXPECT_EQ(c.in, c.out);
  }
}

TEST(ConnectRules, BuildPath) {
  auto path = [](const std::string& u, bool flag) {
    auto url = parse_url(u);
    EXPECT_TRUE(url) << u;
    auto p = build_path(*url, "2.1.0", "U", flag);
    return p ? *p : p.error().text();
  };
  // The URL's query and fragment are dropped. The flag picks api-version v1 or v2, and the
  // version, platform and uid follow.
  EXPECT_EQ(path("https://h/room?a=b", false), "/room?api-version=v1&version=2.1.0&platform=x86_64-linux&uid=U");
  EXPECT_EQ(path("https://h", true), "/?api-version=v2&version=2.1.0&platform=x86_64-linux&uid=U");
  EXPECT_EQ(path("https://h:99/x/y#frag", true), "/x/y?api-version=v2&version=2.1.0&platform=x86_64-linux&uid=U");
  // Newline and DEL are rejected in the path, while a tab passes through unchanged.
  EXPECT_EQ(path("https://h/a\nb", false), "'/a\nb' can not be encoded as path");
  EXPECT_EQ(path("https://h/a\x7f", false), "'/a\x7f' can not be encoded as path");
  EXPECT_EQ(path("https://h/a\tb", false), "/a\tb?api-version=v1&version=2.1.0&platform=x86_64-linux&uid=U");
}

TEST(ConnectRules, ParseUrl) {
  // IPv6 brackets are stripped from the host, and the path and query are split apart.
  auto u = parse_url("https://[::1]:4444/p?q=1");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->port, 4444);
  EXPECT_EQ(u->path, "/p");
  EXPECT_EQ(u->query, "q=1");
  u = parse_url("https://room.example");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "room.example");
  EXPECT_FALSE(u->port);
  EXPECT_FALSE(parse_url("no scheme"));
  // A port above 65535, a missing scheme or an empty host all fail.
  EXPECT_FALSE(parse_url("https://host:99999/"));
  EXPECT_FALSE(parse_url("https:///path"));
}

TEST(ConnectRules, ErrorTexts) {
  // An empty detail gives the bare kind text. A TLS detail follows "because", and a rejected
  // status is quoted.
  EXPECT_EQ(ConnectError({ConnectError::Unreachable, {}}).text(), "network unreachable");
  EXPECT_EQ(ConnectError({ConnectError::TlsHandshake, "bad"}).text(), "failed to secure connection because bad");
  EXPECT_EQ(ConnectError::timed_out().text(), "timed out");
  EXPECT_EQ(RequestError({RequestError::Rejected, "404"}).text(), "\"404\"");
  EXPECT_EQ(RequestError({RequestError::UnsupportedApiVersion, {}}).text(), "server does not support api version");
}

// A scripted receive stream that records how much each read asked for.
struct FakeStream {
  // Consumed from the front. A read never takes bytes from more than one chunk.
  std::deque<V> chunks;
  std::vector<std::size_t> asked;
  // Records `max`, then returns at most `max` bytes of the front chunk and drops the chunk once it
  // is empty. An empty queue is a clean end (an empty optional).
  asio::awaitable<Result<std::optional<Bytes>, ReadError>> read_chunk(std::size_t max) {
    asked.push_back(max);
    if (chunks.empty()) co_return std::optional<Bytes>();
    V& f = chunks.front();
    std::size_t n = std::min(max, f.size());
    Bytes out(V(f.begin(), f.begin() + n));
    f.erase(f.begin(), f.begin() + n);
    if (f.empty()) chunks.pop_front();
    co_return std::optional<Bytes>(out);
  }
};

// The reader first asks for 2 bytes, then exactly the 3 the frame still needs. The bytes after the
// frame therefore stay unread for whoever takes the stream.
TEST(FrameReader, NeverReadsPastTheFrame) {
  asio::io_context io;
  FakeStream fs;
  // HEADERS (5 bytes), then raw bytes that belong to whoever takes the stream over.
  fs.chunks = {hex("01 03 00 00 D9 AA BB CC")};
  BasicFrameReader<FakeStream> reader(std::move(fs));
  std::string out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto f = co_await reader.read();
    out = f && *f ? f->value().debug() : "error";
  }, asio::detached);
  io.run();
  EXPECT_EQ(out, "Headers { :status: \"200\", 0 fields }");
  // into_stream hands back the wrapped stream together with its unread bytes.
  FakeStream rest = std::move(reader).into_stream();
  EXPECT_EQ(rest.asked, std::vector<std::size_t>({2, 3}));
  ASSERT_EQ(rest.chunks.size(), 1u);
  EXPECT_EQ(rest.chunks.front(), hex("AA BB CC"));
}

// An empty stream ends at once, and a frame split over several chunks is reassembled. Unknown
// frame types are reported without stopping, while a truncated frame reports Incomplete. Reads are
// capped at 5.
TEST(FrameReader, EndsCleanlyOrIncomplete) {
  struct Case {
    std::deque<V> chunks;
    std::vector<std::string> expect;
  };
  const Case cases[] = {
      {{}, {"end"}},
      {{hex("21 00"), hex("00 01"), hex("61")}, {"Reserved(0x21, 0 bytes)", "Data(1 bytes)", "end"}},
      {{hex("04"), hex("02 33"), hex("01")}, {"Settings { qpack_max_table_capacity: 0, max_field_section_size: 0, "
                                               "qpack_blocked_streams: 0, enable_connect_protocol: 0, h3_datagram: 1, "
                                               "h3_datagram_draft4: 0, enable_webtransport_draft4: 0, "
                                               "webtransport_max_sessions: 0 }",
                                               "end"}},
      {{hex("04 05 33")}, {"Incomplete(7)"}},
      {{hex("07 01 00 21 00")}, {"UnknownFrame(0x07)", "Reserved(0x21, 0 bytes)", "end"}},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    FakeStream fs;
    fs.chunks = c.chunks;
    BasicFrameReader<FakeStream> reader(std::move(fs));
    std::vector<std::string> got;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 5; ++i) {
        auto f = co_await reader.read();
        if (!f) {
          got.push_back("end");
          break;
        }
        if (!*f) {
          got.push_back(f->error().debug());
          // After Incomplete the loop stops, because the stream has already ended. Other errors
          // only skip to the next frame.
          if (f->error().kind == FrameError::Incomplete) break;
          continue;
        }
        got.push_back(f->value().debug());
      }
    }, asio::detached);
    io.run();
    EXPECT_EQ(got, c.expect);
  }
}

}  // namespace
}  // namespace velk::transport
