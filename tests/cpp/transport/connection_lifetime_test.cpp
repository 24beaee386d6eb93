// A QUIC connection whose runtime goes away while handles to it remain: the
// runtime's end closes the connection and takes its socket and timer with it,
// so the handles keep only closed state and never reach the dead runtime.
#include "transport/connect.hpp"
#include "transport/quic.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace velk::transport {
namespace {

std::size_t fd_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(ConnectionLifetime, HandlesOutliveTheirRuntime) {
  auto config = build_client_config(false, false);
  ASSERT_TRUE(config);
  // A peer that takes packets and never answers: the handshake stays under way.
  asio::io_context peer_io;
  asio::ip::udp::socket peer(peer_io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto fds = fd_count();
  std::shared_ptr<Connection> conn;
  bool read_ended = false;
  {
    asio::io_context io;
    asio::ip::udp::socket sock(io);
    sock.open(asio::ip::udp::v4());
    sock.bind({asio::ip::make_address("127.0.0.1"), 0});
    auto created = Connection::create(std::move(sock), peer.local_endpoint(), "localhost", *config);
    ASSERT_TRUE(created);
    conn = created.value();
    asio::co_spawn(
        io,
        [conn, &read_ended]() -> asio::awaitable<void> {
          struct Mark {
            bool& flag;
            ~Mark() { flag = true; }
          } mark{read_ended};
          (void)co_await conn->read_datagram();
        },
        asio::detached);
    io.run_for(std::chrono::milliseconds(50));
    EXPECT_GT(fd_count(), fds);  // the socket, and the runtime's own descriptors
    EXPECT_FALSE(conn->close_reason());
  }
  // The waiting read went with the runtime; its descriptors and the socket are closed.
  EXPECT_TRUE(read_ended);
  EXPECT_EQ(fd_count(), fds);
  ASSERT_TRUE(conn->close_reason());
  EXPECT_EQ(conn->close_reason()->kind, ConnectionError::LocallyClosed);
  auto sent = conn->send_datagram(Bytes::from("late"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, SendDatagramError::ConnectionLost);
  conn->close(0, "again");  // nothing to reach any more
  conn->set_max_concurrent_uni_streams(5);
  conn.reset();
}

}  // namespace
}  // namespace velk::transport
