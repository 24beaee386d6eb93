// Peer sockets without a network: keys, error texts, the socket datagram,
// stream framing and reassembly, the writer slot, the session table and the
// sending rules of both kinds before a session exists and after a reset.
#include "protocol/datagram.hpp"
#include "room/room.hpp"
#include "room/sockets.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <random>

using namespace velk;
using namespace velk::room;
using protocol::SocketAddress;

namespace {

SocketAddress addr(protocol::PeerId peer, std::uint32_t port, bool reply) {
  return *SocketAddress::create(peer, port, reply);
}

transport::Bytes bytes_of(std::size_t n, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
  return transport::Bytes(std::move(v));
}

std::vector<std::uint8_t> concat(const std::vector<transport::Bytes>& pieces) {
  std::vector<std::uint8_t> out;
  for (const auto& p : pieces) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Writer tasks on a test's own io_context.
struct IoHost final : TaskHost {
  explicit IoHost(asio::io_context& io) : io(io) {}
  bool spawn(asio::awaitable<void> task) override {
    asio::co_spawn(io, std::move(task), asio::detached);
    return true;
  }
  std::shared_ptr<void> enter(std::function<void()>) override { return std::make_shared<int>(0); }
  asio::io_context& io;
};

struct Collected {
  std::vector<SocketMessage> messages;
  Downstream downstream() {
    return Downstream([this](DownstreamMessage m) {
      if (auto* s = std::get_if<SocketMessage>(&m)) messages.push_back(std::move(*s));
    });
  }
};

}  // namespace

TEST(SocketKeys, RepliesMatchByPortAloneOthersByTheWholeAddress) {
  EXPECT_EQ(socket_lookup_key(addr(9, 5, true)), addr(0, 5, true));
  EXPECT_EQ(socket_lookup_key(addr(9, 5, false)), addr(9, 5, false));
  EXPECT_EQ(outgoing_socket_key(0xFFFFF), addr(0, 0xFFFFF, true));
  EXPECT_EQ(SocketError::too_large(10485760).text(), "message can be at most 10485760 bytes long");
  EXPECT_EQ(SocketError::closed().text(), "socket closed");
}

TEST(SocketDatagram, ReadsBackWithPrefixHeaderAndPayload) {
  const auto payload = bytes_of(300);
  // A session whose CONNECT went out on stream 8: its datagrams open with 8 / 4.
  const transport::SessionId session{8};
  auto d = build_socket_datagram(session, addr(7, 3, false), 2, 9, protocol::ByteView(payload.data(), payload.size()));
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)[0], 0x02);
  auto body = session.open(protocol::ByteView(d->data(), d->size()));
  ASSERT_TRUE(body);
  auto dg = protocol::Datagram::read(*body);
  ASSERT_TRUE(dg);
  ASSERT_EQ(dg.value().header.type, protocol::DatagramType::Socket);
  EXPECT_EQ(dg.value().header.socket.address, addr(7, 3, false));
  EXPECT_EQ(dg.value().header.socket.priority, 2);
  EXPECT_EQ(dg.value().header.socket.label, 9);
  EXPECT_TRUE(std::equal(dg.value().payload.begin(), dg.value().payload.end(), payload.begin(), payload.end()));
  // A negative priority cannot be written in a socket datagram header.
  EXPECT_FALSE(build_socket_datagram(session, addr(7, 3, false), -1, 0, {}));
}

// Framed messages, cut into arbitrary chunks, come back whole and in order.
TEST(SocketStreamFraming, RoundTripsAcrossChunkBoundaries) {
  const std::vector<std::size_t> sizes = {0, 1, 4095, 4096, 4097, 65531, 65536, 200000, kMaxReliableMessage};
  std::vector<std::uint8_t> wire;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    auto pieces = frame_socket_message(bytes_of(sizes[i], static_cast<std::uint8_t>(i)));
    for (std::size_t p = 1; p < pieces.size(); ++p) EXPECT_LE(pieces[p].size(), kSocketWriteSlice);
    auto framed = concat(pieces);
    wire.insert(wire.end(), framed.begin(), framed.end());
  }
  std::mt19937 rng(5);
  for (std::size_t max_chunk : {std::size_t{1} << 20, std::size_t{7}}) {
    if (max_chunk == 7) wire.resize(wire.size() - kMaxReliableMessage - 5);  // byte steps only over the small ones
    SocketMessageAssembler a;
    std::vector<std::vector<std::uint8_t>> got;
    for (std::size_t off = 0; off < wire.size();) {
      const std::size_t n = std::min(wire.size() - off, 1 + rng() % max_chunk);
      ASSERT_TRUE(a.feed(protocol::ByteView(wire.data() + off, n), [&](std::vector<std::uint8_t> m) { got.push_back(std::move(m)); }));
      off += n;
    }
    const std::size_t expect = max_chunk == 7 ? sizes.size() - 1 : sizes.size();
    ASSERT_EQ(got.size(), expect);
    for (std::size_t i = 0; i < expect; ++i) EXPECT_EQ(got[i], bytes_of(sizes[i], static_cast<std::uint8_t>(i)).to_vector()) << i;
  }
}

TEST(SocketStreamFraming, OverlongMessageIsSkippedAndLaterOnesDelivered) {
  // 20 000 000 announced and sent, then a 3-byte message, then an empty one.
  protocol::Bytes header;
  protocol::SocketStreamEncoder{}.encode(protocol::SocketStreamLength{20000000}, header);
  SocketMessageAssembler a;
  std::vector<std::vector<std::uint8_t>> got;
  auto deliver = [&](std::vector<std::uint8_t> m) { got.push_back(std::move(m)); };
  ASSERT_TRUE(a.feed(protocol::ByteView(header.data(), header.size()), deliver));
  std::vector<std::uint8_t> block(1 << 20, 0xAB);
  for (std::size_t sent = 0; sent < 20000000;) {
    const std::size_t n = std::min(block.size(), 20000000 - sent);
    ASSERT_TRUE(a.feed(protocol::ByteView(block.data(), n), deliver));
    sent += n;
  }
  EXPECT_TRUE(got.empty());
  auto tail = concat(frame_socket_message(transport::Bytes::from("abc")));
  auto empty = concat(frame_socket_message(transport::Bytes()));
  tail.insert(tail.end(), empty.begin(), empty.end());
  ASSERT_TRUE(a.feed(protocol::ByteView(tail.data(), tail.size()), deliver));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  EXPECT_TRUE(got[1].empty());
  // A header that is not an unsigned integer ends the stream.
  const std::uint8_t bad[] = {0xA1, 'x'};
  EXPECT_FALSE(a.feed(protocol::ByteView(bad, 2), deliver));
}

TEST(WriterSlot, SettlesOnceAndWakesWaiters) {
  WriterSlot slot;
  std::vector<int> seen;
  slot.on_ready([&](bool ok) { seen.push_back(ok ? 1 : 0); });
  EXPECT_FALSE(slot.set(nullptr));
  EXPECT_TRUE(seen.empty());
  slot.abandon();
  EXPECT_EQ(seen, (std::vector<int>{0}));
  slot.on_ready([&](bool ok) { seen.push_back(ok ? 1 : 0); });  // settled: called at once
  EXPECT_EQ(seen, (std::vector<int>{0, 0}));
  EXPECT_EQ(slot.get(), nullptr);
}

TEST(SocketTable, InboundDatagramsCreateSocketsRepliesWithoutOneAreDropped) {
  Collected out;
  auto room = Room::create_detached({}, std::make_shared<NoFilter>(), out.downstream());
  // A reply for port 5 with no socket on port 5: dropped.
  on_socket_datagram(room, addr(4, 5, true), 0, 0, transport::Bytes::from("r"));
  // Peer id 0: dropped.
  on_socket_datagram(room, addr(0, 5, false), 0, 0, transport::Bytes::from("z"));
  EXPECT_TRUE(out.messages.empty());
  EXPECT_EQ(room->socket_count(), 0u);
  // The same without the reply flag opens an inbound socket.
  on_socket_datagram(room, addr(4, 5, false), 3, 8, transport::Bytes::from("hi"));
  on_socket_datagram(room, addr(4, 5, false), 3, 8, transport::Bytes::from("again"));
  ASSERT_EQ(out.messages.size(), 2u);
  EXPECT_EQ(out.messages[0].socket, out.messages[1].socket);
  EXPECT_EQ(out.messages[1].bytes.view(), "again");
  const auto info = out.messages[0].socket->information();
  EXPECT_TRUE(info.inbound);
  EXPECT_EQ(info.kind, SocketType::Unreliable);
  EXPECT_EQ(info.remote_peer_id, 4u);
  EXPECT_EQ(info.priority, 3);
  EXPECT_EQ(info.label, 8);
  EXPECT_EQ(info.unsent_bytes, 0u);
  EXPECT_EQ(out.messages[0].socket->address(), addr(4, 5, true));

  // An own socket on port 6 receives the peer's replies, matched by port.
  auto own = room->create_unreliable_socket(4, 6, 0, 0);
  ASSERT_TRUE(own);
  EXPECT_FALSE(own->information().inbound);
  on_socket_datagram(room, addr(4, 6, true), 0, 0, transport::Bytes::from("answer"));
  ASSERT_EQ(out.messages.size(), 3u);
  EXPECT_EQ(out.messages[2].socket, own);
  EXPECT_EQ(room->socket_count(), 2u);
  EXPECT_FALSE(room->create_unreliable_socket(4, 0x100000, 0, 0));
}

TEST(SocketTable, SendingBeforeTheSessionAndAfterAReset) {
  auto room = Room::create_detached({});
  auto unreliable = room->create_unreliable_socket(2, 1, 0, 0);
  ASSERT_TRUE(unreliable);
  // No session yet: the message is dropped, without an error.
  EXPECT_TRUE(unreliable->send(transport::Bytes::from("x")));
  // A room without a pool cannot run a reliable writer.
  EXPECT_FALSE(room->create_reliable_socket(2, 2, 0, 0));

  asio::io_context io;
  auto host = std::make_shared<IoHost>(io);
  auto reliable = ReliableSocket::create(room, room->writer_slot(), addr(2, 3, false), 0, 0, host);
  auto big = bytes_of(kMaxReliableMessage);
  ASSERT_TRUE(reliable->send(big));
  ASSERT_TRUE(reliable->send(bytes_of(10)));
  EXPECT_EQ(reliable->unsent_bytes(), kMaxReliableMessage + 10);
  auto over = reliable->send(bytes_of(kMaxReliableMessage + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "message can be at most 10485760 bytes long");
  EXPECT_EQ(reliable->unsent_bytes(), kMaxReliableMessage + 10);
  io.poll();  // the writer waits for the session, holding the messages
  EXPECT_EQ(reliable->unsent_bytes(), kMaxReliableMessage + 10);

  room->session_reset();
  EXPECT_EQ(room->socket_count(), 0u);
  for (Socket* s : {static_cast<Socket*>(unreliable.get()), static_cast<Socket*>(reliable.get())}) {
    auto r = s->send(transport::Bytes::from("late"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "socket closed");
  }
  // The abandoned session ends the writer: what it held is no longer unsent.
  io.poll();
  EXPECT_EQ(reliable->unsent_bytes(), 0u);
}

TEST(SocketTable, ClosingAReliableSocketBeforeItsSessionDiscardsItsQueue) {
  auto room = Room::create_detached({});
  asio::io_context io;
  auto host = std::make_shared<IoHost>(io);
  auto reliable = ReliableSocket::create(room, room->writer_slot(), addr(2, 3, false), 0, 0, host);
  ASSERT_TRUE(reliable->send(bytes_of(1000)));
  io.poll();
  reliable->close();
  auto r = reliable->send(bytes_of(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "socket closed");
  io.poll();
  EXPECT_EQ(reliable->unsent_bytes(), 0u);
  EXPECT_EQ(reliable->information().unsent_bytes, 0u);
}
