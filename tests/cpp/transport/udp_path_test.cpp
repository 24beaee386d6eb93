// The connection's path over real loopback sockets: connecting learns the
// local address, a fresh socket is a new port that only counts once adopted,
// and a peer that is gone shows as "refused".
#include "transport/udp_path.hpp"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace velk::transport {
namespace {

const asio::ip::udp::endpoint kAny{asio::ip::make_address("127.0.0.1"), 0};

asio::ip::udp::socket bound(asio::io_context& io) { return asio::ip::udp::socket(io, kAny); }

std::size_t receive(asio::ip::udp::socket& s, std::uint8_t* buf, asio::ip::udp::endpoint& from) {
  s.non_blocking(false);
  return s.receive_from(asio::buffer(buf, 64), from);
}

TEST(UdpPath, SendsFromTheAddressItNamesAndMovesToAFreshPort) {
  asio::io_context io;
  auto peer = bound(io);
  UdpPath path(bound(io), peer.local_endpoint());
  ASSERT_FALSE(path.connect());
  const auto first = path.local();
  EXPECT_NE(first.port(), 0);
  // The library's view of the path is the same two addresses.
  EXPECT_EQ(path.path()->local.addrlen, first.size());
  EXPECT_EQ(0, std::memcmp(path.path()->local.addr, first.data(), first.size()));
  EXPECT_EQ(0, std::memcmp(path.path()->remote.addr, path.remote().data(), path.remote().size()));

  const std::uint8_t ping[] = {1, 2, 3};
  EXPECT_EQ(path.send(ping, sizeof ping), UdpPath::SendResult::Sent);
  std::uint8_t buf[64];
  asio::ip::udp::endpoint from;
  EXPECT_EQ(receive(peer, buf, from), 3u);
  EXPECT_EQ(from, first);

  std::error_code ec;
  auto fresh = path.open_fresh(ec);
  ASSERT_TRUE(fresh) << ec.message();
  EXPECT_NE(fresh->local.port(), first.port());
  EXPECT_EQ(path.local(), first);  // nothing changes before the move is adopted
  EXPECT_EQ(path.generation(), 0u);
  const auto next = fresh->local;
  path.adopt(std::move(*fresh));
  EXPECT_EQ(path.generation(), 1u);
  EXPECT_EQ(path.local(), next);
  EXPECT_EQ(0, std::memcmp(path.path()->local.addr, next.data(), next.size()));
  EXPECT_EQ(path.send(ping, sizeof ping), UdpPath::SendResult::Sent);
  EXPECT_EQ(receive(peer, buf, from), 3u);
  EXPECT_EQ(from, next);
}

TEST(UdpPath, APeerThatIsGoneIsRefused) {
  asio::io_context io;
  asio::ip::udp::endpoint gone;
  {
    auto peer = bound(io);
    gone = peer.local_endpoint();
  }
  UdpPath path(bound(io), gone);
  ASSERT_FALSE(path.connect());
  const std::uint8_t ping[] = {1};
  // The port-unreachable answer reaches the connected socket as an error on a later call.
  UdpPath::SendResult r = UdpPath::SendResult::Sent;
  for (int i = 0; i < 50 && r == UdpPath::SendResult::Sent; ++i) {
    r = path.send(ping, sizeof ping);
    if (r == UdpPath::SendResult::Sent) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(r, UdpPath::SendResult::Refused);
}

}  // namespace
}  // namespace velk::transport
