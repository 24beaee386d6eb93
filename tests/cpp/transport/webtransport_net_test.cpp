// QUIC, TLS and WebTransport against a real aioquic peer over loopback.
#include "peer_fixture.hpp"
#include "transport/connect.hpp"
#include "transport/webtransport.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

namespace velk::transport {
namespace {

using testing::Peer;
using testing::run;
using Clock = std::chrono::steady_clock;

class Net : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp stops the test body from running, so a machine without the peer reports
    // these tests as skipped rather than failed.
    if (!Peer::get().ok()) GTEST_SKIP() << "aioquic peer could not be started";
  }
  asio::io_context io;
  std::string url(const std::string& label, const std::string& host = "localhost", const std::string& path = "/") {
    return "https://" + host + ":" + std::to_string(Peer::get().port(label)) + path;
  }
};

// The port is narrowed to unsigned short, so callers must pass a value from 0 to 65535.
asio::ip::udp::endpoint ep(const char* addr, int port) {
  return {asio::ip::make_address(addr), static_cast<unsigned short>(port)};
}

std::string connect_outcome(asio::io_context& io, const std::string& host, int port, ConnectOptions opts) {
  // The inputs are coroutine parameters taken by value, so they are copied into the coroutine
  // frame and do not refer to this function's locals.
  auto r = run(io, [](std::string h, int p, ConnectOptions o) -> asio::awaitable<std::string> {
    std::vector<asio::ip::udp::endpoint> addrs;
    addrs.push_back(ep("127.0.0.1", p));
    auto c = co_await quic_connect_addresses(h, addrs, h, o);
    if (!c) co_return "error: " + c.error().text();
    co_return "ok " + (*c)->alpn();
  }(host, port, opts));
  return r.value_or("no result");
}

TEST_F(Net, CertificateChecks) {
  const int good = Peer::get().port("good4"), wrong = Peer::get().port("wrong"), self = Peer::get().port("self");
  struct Case {
    int port;
    ConnectOptions opts;
    bool ok;
  };
  // As the cases show, the first flag alone admits both the wrong-name and the self-signed
  // certificate, while the second flag admits only the wrong name.
  const Case cases[] = {
      {good, {}, true},
      {wrong, {}, false},
      {wrong, {false, true}, true},
      {wrong, {true, false}, true},
      {self, {}, false},
      {self, {false, true}, false},
      {self, {true, false}, true},
  };
  for (const Case& c : cases) {
    std::string out = connect_outcome(io, "localhost", c.port, c.opts);
    if (c.ok) {
      // A success must have negotiated h3. The failure message prints the port and both flags so
      // the failing case can be told apart.
      EXPECT_EQ(out, "ok h3") << c.port << " " << c.opts.allow_invalid_certificates << c.opts.allow_invalid_hostnames;
    } else {
      // rfind(prefix, 0) == 0 is a starts-with check. Only the fixed prefix is compared, because
      // the reason after it depends on which check failed.
      EXPECT_EQ(out.rfind("error: failed to secure connection because ", 0), 0u)
          << out << " / " << c.opts.allow_invalid_certificates << c.opts.allow_invalid_hostnames;
    }
  }
  // A name is checked against IP addresses too.
  EXPECT_EQ(connect_outcome(io, "127.0.0.1", good, {}), "ok h3");
}

// Two addresses that never answer come before the peer's. The connect must still end on the peer,
// and the timing bounds show the later attempt did not wait for the first ones to fail.
TEST_F(Net, SecondAddressWinsWhenTheFirstDoesNotAnswer) {
  // Nothing listens on the first address: its attempt never completes.
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The silent socket stays bound for the whole test. Datagrams to it are queued and never
  // answered, so no "port unreachable" cuts its attempt short.
  int dead = silent.local_endpoint().port();
  int good = Peer::get().port("good4");
  auto start = Clock::now();
  auto r = run(io, [](int dead, int good) -> asio::awaitable<std::string> {
    std::vector<asio::ip::udp::endpoint> addrs;
    addrs.push_back(ep("127.0.0.1", dead));
    // The same dead endpoint is listed twice, so two attempts stall before the good address is
    // tried.
    addrs.push_back(ep("127.0.0.1", dead));
    addrs.push_back(ep("127.0.0.1", good));
    auto c = co_await quic_connect_addresses("localhost", addrs, "localhost", ConnectOptions{});
    if (!c) co_return c.error().text();
    // The remote port shows which of the three addresses won.
    co_return std::to_string((*c)->remote_endpoint().port());
  }(dead, good));
  auto took = Clock::now() - start;
  EXPECT_EQ(r.value_or(""), std::to_string(good));
  EXPECT_GE(took, std::chrono::milliseconds(100));  // third attempt starts after 100 ms
  EXPECT_LT(took, std::chrono::seconds(3));
}

// A bound but silent socket never answers, so only the 300 ms bound ends the connect. It must end
// as "timed out", well under 2 s.
TEST_F(Net, UnansweredConnectEndsAtTheBound) {
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string u = "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/";
  auto start = Clock::now();
  auto r = run(io, [](std::string u) -> asio::awaitable<std::string> {
    // As the BuildPath rules test shows, "2.1.0" and "uid" go into the request path as version and
    // uid, and true selects api-version=v2. The last argument is the bound.
    auto s = co_await connect(u, "2.1.0", "uid", {}, true, std::chrono::milliseconds(300));
    co_return s ? std::string("connected") : s.error().text();
  }(u));
  EXPECT_EQ(r.value_or(""), "timed out");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

// Unlike the silent socket above, this one is closed before the connect, so the host answers with
// port unreachable. The connect must fail within 1 s although its bound is 5 s.
TEST_F(Net, ClosedPortEndsTheConnectAtOnce) {
  // "port unreachable" comes back for a port where nothing listens (any more)
  unsigned short port;
  {
    asio::ip::udp::socket gone(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = gone.local_endpoint().port();
  }
  std::string u = "https://127.0.0.1:" + std::to_string(port) + "/";
  auto start = Clock::now();
  auto r = run(io, [](std::string u) -> asio::awaitable<std::string> {
    auto s = co_await connect(u, "2.1.0", "uid", {}, true, std::chrono::milliseconds(5000));
    co_return s ? std::string("connected") : s.error().text();
  }(u));
  // Only a substring is checked, since the error text may carry more than the reason.
  EXPECT_NE(r.value_or("").find("port unreachable"), std::string::npos) << r.value_or("");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
}

// Two failures come before any QUIC exchange. An unresolvable name only has to fail, because the
// resolver's wording varies. A path with a newline must give build_path's exact rejection text.
TEST_F(Net, ResolutionAndPathErrors) {
  auto r = run(io, []() -> asio::awaitable<std::string> {
    auto s = co_await connect("https://name.invalid./", "2.1.0", "uid", {}, true);
    co_return s ? std::string("connected") : s.error().text();
  }());
  // value_or("connected") makes a missing result count as a failure too.
  EXPECT_FALSE(r.value_or("connected") == "connected");
  auto p = run(io, [](std::string u) -> asio::awaitable<std::string> {
    auto s = co_await connect(u, "2.1.0", "uid", {}, true);
    co_return s ? std::string("connected") : s.error().text();
  }(url("good4", "localhost", "/a\nb")));
  EXPECT_EQ(p.value_or(""), "'/a\nb' can not be encoded as path");
}

// The expected texts follow response_outcome's mapping in the rules tests. A 501 becomes the
// api-version text, other statuses are quoted, and an accepted session reports its CONNECT stream
// id.
TEST_F(Net, ConnectStatusMapping) {
  struct Case {
    std::string path;
    std::string expect;
  };
  const Case cases[] = {
      {"/", "session 0"},
      {"/status/501", "server does not support api version"},
      {"/status/404", "\"404\""},
  };
  for (const Case& c : cases) {
    auto r = run(io, [](std::string u) -> asio::awaitable<std::string> {
      auto s = co_await connect(u, "2.1.0", "uid", {}, true);
      // An accepted session reports stream id 0, the first client-initiated bidirectional QUIC
      // stream.
      co_return s ? "session " + std::to_string(s->id.stream_id) : s.error().text();
    }(url("good4", "localhost", c.path)));
    EXPECT_EQ(r.value_or(""), c.expect) << c.path;
  }
}

// Copies whatever front() returns into a string. An empty view gives an empty string without
// touching data().
std::string buffered_text(const protocol::StreamBuffer& b) {
  auto v = b.front();
  return v.empty() ? std::string() : std::string(reinterpret_cast<const char*>(v.data()), v.size());
}

// A pushed stream's bytes after its session id: the application's hello (the
// room reads it; the transport hands the stream over before it) and the rest.
struct HelloAndRest {
  // Taken from the decoded hello: address is its raw socket address and label its socket label.
  // rest holds the bytes that follow the hello.
  std::uint64_t address = 0;
  std::int32_t label = 0;
  std::string rest;
};
// Decodes one MsgPack-framed UniHello from the start of `bytes` and keeps what follows. It returns
// nullopt on a decode error, an incomplete frame (an empty inner optional) or a hello that does
// not decode.
std::optional<HelloAndRest> split_hello(const std::string& bytes) {
  protocol::StreamBuffer buffer;
  buffer.append(protocol::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  protocol::MsgPackBytesDecoder decoder;
  auto framed = decoder.decode(buffer);
  if (!framed || !framed.value()) return std::nullopt;
  auto hello = protocol::api::UniHello::decode_msgpack(*framed.value());
  if (!hello) return std::nullopt;
  // The decoder has consumed the hello frame from `buffer`, so buffered_text sees only the bytes
  // after it, for example "ping".
  return HelloAndRest{hello.value().socket.address.raw(), hello.value().socket.label, buffered_text(buffer)};
}

// Reads a whole stream.
template <class S>
asio::awaitable<std::string> read_all(S& s) {
  // Reads in chunks of up to 64 KiB until an empty optional, which means a clean end. On an error
  // it returns what arrived so far followed by "<error text>", so a mismatch report still shows
  // the partial data.
  std::string out;
  for (;;) {
    auto c = co_await s.read_chunk(65536);
    if (!c) co_return out + "<" + c.error().text() + ">";
    if (!c.value()) co_return out;
    out += std::string(c.value()->view());
  }
}

// Builds one report string. Every failing step returns early with a label naming the step, so a
// failed test shows where the session broke.
asio::awaitable<std::string> echo_session(std::string u) {
  auto s = co_await connect(u, "2.1.0", "uid", {}, true);
  if (!s) co_return "connect: " + s.error().text();
  auto conn = s->connection;
  std::string report;
  // Bidirectional echo, several megabytes to cross flow-control windows.
  auto bi = co_await open_webtransport_bidi_stream(conn, s->id);
  if (!bi) co_return "open bidi: " + bi.error().text();
  // 1.5 MiB of 'x', with a letter every 997 bytes: at i = 997, 997 % 26 = 9 gives 'j'. Lost,
  // repeated or reordered pieces then change the content and not only its length.
  std::string big(1536 * 1024, 'x');
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  auto w = co_await bi->send.write_all(Bytes::from(big));
  if (!w) co_return "write: " + w.error().text();
  (void)bi->send.finish();
  std::string echoed = co_await read_all(bi->recv);
  report += echoed == big ? "bidi ok; " : "bidi mismatch " + std::to_string(echoed.size()) + "; ";
  // Unidirectional: the peer answers on a new stream of its own.
  auto uni = co_await open_webtransport_uni_stream(conn, s->id);
  if (!uni) co_return "open uni: " + uni.error().text();
  // The expected "uni 0/12345/3 ping" shows the peer sends back this hello and payload on a stream
  // it opens itself, for session 0.
  protocol::api::UniHello hello;
  hello.socket.address = protocol::SocketAddress::from_raw(12345);
  hello.socket.label = 3;
  auto hello_bytes = hello.encode();
  co_await uni->write_all(Bytes(std::vector<std::uint8_t>(hello_bytes.begin(), hello_bytes.end())));
  co_await uni->write_all(Bytes::from("ping"));
  (void)uni->finish();
  UniStreamAcceptor acceptor(conn);
  auto in = co_await acceptor.next();
  if (!in) co_return "accept uni: connection ended";
  auto pushed = split_hello(co_await read_all(*in->stream));
  if (!pushed) co_return "uni stream without its hello";
  report += fmt::format("uni {}/{}/{} {}; ", in->session_id, pushed->address, pushed->label, pushed->rest);
  // Datagrams with the quarter stream id prefix.
  auto max = conn->max_datagram_size();
  report += max && *max >= 1000 ? "max ok; " : "max bad; ";
  for (int i = 0; i < 3; ++i) {
    // Each datagram is the session prefix followed by the payload. s->id.open checks and strips
    // the prefix from the reply, and the report adds "quarter:payload", which is "0:dgram0" for
    // session 0.
    std::vector<std::uint8_t> d(s->id.prefix_size());
    s->id.write_prefix(d.data());
    std::string payload = "dgram" + std::to_string(i);
    d.insert(d.end(), payload.begin(), payload.end());
    // Sending one datagram and reading its reply before sending the next keeps at most one in
    // flight, so replies line up with their requests.
    auto sent = conn->send_datagram(Bytes(std::move(d)));
    if (!sent) co_return "send datagram: " + sent.error().text();
    auto got = co_await conn->read_datagram();
    if (!got) co_return "read datagram: " + got.error().text();
    auto body = s->id.open(std::span<const std::uint8_t>(got->data(), got->size()));
    report += body ? std::to_string(s->id.quarter_id()) + ":" +
                         std::string(reinterpret_cast<const char*>(body->data()), body->size()) + " "
                   : "bad ";
  }
  // Needs datagrams counted both ways, at least the echoed megabytes received, and a nonzero
  // congestion window and RTT. Any miss appends "; stats bad", which breaks the expected report.
  auto st = conn->stats();
  if (st.udp_tx_datagrams == 0 || st.udp_rx_datagrams == 0 || st.udp_rx_bytes < big.size() || st.cwnd == 0 ||
      st.rtt.count() == 0)
    report += "; stats bad";
  conn->close(0, "done");
  co_return report;
}

// The connection moves to a new local port twice in the middle of a stream
// transfer: the stream, datagrams and the session carry on over the new paths.
asio::awaitable<std::string> path_change_session(std::string u) {
  auto s = co_await connect(u, "2.1.0", "uid", {}, true);
  if (!s) co_return "connect: " + s.error().text();
  auto conn = s->connection;
  auto bi = co_await open_webtransport_bidi_stream(conn, s->id);
  if (!bi) co_return "open bidi: " + bi.error().text();
  // 768 KiB split into thirds of 262144 bytes. The first two thirds are each followed by a path
  // change, and substr(2 * third) sends the rest.
  std::string big(768 * 1024, 'x');
  for (std::size_t i = 0; i < big.size(); i += 991) big[i] = static_cast<char>('a' + i % 26);
  const std::size_t third = big.size() / 3;
  std::string report;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int change = 0; change < 2; ++change) {
    auto w = co_await bi->send.write_all(Bytes::from(big.substr(change * third, third)));
    if (!w) co_return "write: " + w.error().text();
    // The endpoint before the move, for comparing port and address afterwards.
    const auto before = conn->local_endpoint();
    // The peer's spare connection id (and, the first time, the confirmed
    // handshake) may still be on the way.
    bool changed = false;
    // change_path is retried up to 100 times with 20 ms pauses, which allows about 2 s per move.
    for (int tries = 0; tries < 100 && !changed; ++tries) {
      changed = conn->change_path();
      if (!changed) {
        pause.expires_after(std::chrono::milliseconds(20));
        co_await pause.async_wait(asio::use_awaitable);
      }
    }
    // Counts as "moved" only if change_path succeeded and the local port changed while the address
    // stayed the same.
    report += changed && conn->local_endpoint().port() != before.port() &&
                      conn->local_endpoint().address() == before.address()
                  ? "moved; "
                  : "not moved; ";
  }
  auto w = co_await bi->send.write_all(Bytes::from(big.substr(2 * third)));
  if (!w) co_return "write: " + w.error().text();
  (void)bi->send.finish();
  std::string echoed = co_await read_all(bi->recv);
  report += echoed == big ? "bidi ok; " : "bidi mismatch " + std::to_string(echoed.size()) + "; ";
  std::vector<std::uint8_t> d(s->id.prefix_size());
  s->id.write_prefix(d.data());
  d.push_back('z');
  auto sent = conn->send_datagram(Bytes(std::move(d)));
  if (!sent) co_return "send datagram: " + sent.error().text();
  auto got = co_await conn->read_datagram();
  report += got ? "datagram ok; " : "read datagram: " + got.error().text() + "; ";
  // The stats must count exactly 2 path changes, and no close reason may be set ("open").
  report += fmt::format("path changes {}; {}", conn->stats().path_changes,
                        conn->close_reason() ? conn->close_reason()->text() : "open");
  conn->close(0, "done");
  co_return report;
}

TEST_F(Net, PathChangeKeepsStreamsAndDatagrams) {
  // Allows 30 s for the multi-megabyte transfer and both moves.
  auto r = run(io, path_change_session(url("good4")), std::chrono::seconds(30));
  EXPECT_EQ(r.value_or(""), "moved; moved; bidi ok; datagram ok; path changes 2; open");
}

TEST_F(Net, EchoOverIpv4) {
  auto r = run(io, echo_session(url("good4")), std::chrono::seconds(30));
  EXPECT_EQ(r.value_or(""), "bidi ok; uni 0/12345/3 ping; max ok; 0:dgram0 0:dgram1 0:dgram2 ");
}

TEST_F(Net, EchoOverIpv6) {
  // A port of 0 for "good6" means no IPv6 peer is listening.
  if (Peer::get().port("good6") == 0) GTEST_SKIP() << "no IPv6 loopback";
  auto r = run(io, echo_session(url("good6", "[::1]")), std::chrono::seconds(30));
  EXPECT_EQ(r.value_or(""), "bidi ok; uni 0/12345/3 ping; max ok; 0:dgram0 0:dgram1 0:dgram2 ");
}

// The peer ends the WebTransport session on this path. closed() must then report a local close
// with code 0x100 and the session-closed reason, although the server started it.
TEST_F(Net, ServerEndingTheSessionClosesTheConnection) {
  auto r = run(io, [](std::string u) -> asio::awaitable<std::string> {
    auto s = co_await connect(u, "2.1.0", "uid", {}, true);
    if (!s) co_return s.error().text();
    auto e = co_await s->connection->closed();
    co_return fmt::format("{} {:#x} {}", static_cast<int>(e.kind), e.code, e.reason);
  }(url("good4", "localhost", "/end-session")));
  EXPECT_EQ(r.value_or(""), fmt::format("{} 0x100 webtransport session was closed",
                                        static_cast<int>(ConnectionError::LocallyClosed)));
}

// The peer pushes 25 uni streams on this path. Stream i carries a hello with address i and label
// 7, followed by "payload{i}".
TEST_F(Net, IncomingUniStreamsWithHellos) {
  auto r = run(io, [](std::string u) -> asio::awaitable<std::string> {
    auto s = co_await connect(u, "2.1.0", "uid", {}, true);
    if (!s) co_return s.error().text();
    UniStreamAcceptor acceptor(s->connection);
    std::string out;
    // Holding every stream keeps it counted as open by the acceptor's tracker.
    std::vector<IncomingUniStream> held;
    for (int i = 0; i < 25; ++i) {
      auto in = co_await acceptor.next();
      if (!in) co_return "acceptor ended: " + out;
      auto pushed = split_hello(co_await read_all(*in->stream));
      if (!pushed) co_return "stream without its hello: " + out;
      out += fmt::format("{}:{}:{},", pushed->address, pushed->label, pushed->rest);
      held.push_back(std::move(*in));
    }
    // Streams held open count against the allowance, which grew in steps of 10.
    out += fmt::format(" open={} limit={}", acceptor.tracker()->open(), acceptor.tracker()->limit());
    // Dropping the held streams releases them all, and the limit falls back to 20.
    held.clear();
    out += fmt::format(" after={}", acceptor.tracker()->limit());
    co_return out;
  }(url("good4", "localhost", "/push-uni/25")));
  // 25 streams although the initial allowance was 20: credit is renewed as streams end.
  std::string expect;
  for (int i = 0; i < 25; ++i) expect += fmt::format("{}:7:payload{},", i, i);
  // This agrees with the tracker trace in the rules tests: 10 open raises the limit to 30, 20 open
  // to 40, 25 open keeps 40, and releasing all gives 20.
  EXPECT_EQ(r.value_or(""), expect + " open=25 limit=40 after=20");
}

}  // namespace
}  // namespace velk::transport
