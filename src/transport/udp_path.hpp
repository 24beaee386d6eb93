// The connection's path: its UDP socket, connected to the peer, and the QUIC
// library's view of the two addresses. A path change opens a fresh socket on
// a new local port and, once the library accepted the move, adopts it; the
// generation tells work still waiting on the old socket that it is stale.
#pragma once

#include <asio/ip/udp.hpp>
#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <optional>
#include <system_error>

namespace velk::transport {

class UdpPath {
 public:
  UdpPath(asio::ip::udp::socket socket, const asio::ip::udp::endpoint& remote);
  UdpPath(const UdpPath&) = delete;
  UdpPath& operator=(const UdpPath&) = delete;

  // Non-blocking and connected to the peer; learns the local address.
  std::error_code connect();

  // A fresh socket on a new local port, connected to the peer.
  struct Fresh {
    asio::ip::udp::socket socket;
    asio::ip::udp::endpoint local;
  };
  std::optional<Fresh> open_fresh(std::error_code& ec);
  // Moves to the fresh socket; the old one is closed.
  void adopt(Fresh fresh);

  enum class SendResult { Sent, WouldBlock, Refused, Failed };
  SendResult send(const std::uint8_t* data, std::size_t n);
  // The closing packet: sent once if the socket takes it.
  void send_last(const std::uint8_t* data, std::size_t n);

  bool is_open() const { return sock_.has_value(); }
  asio::ip::udp::socket& socket() { return *sock_; }
  void close();    // closes the socket; it stays for handlers that still refer to it
  void release();  // gives the socket back (the runtime is going away)

  ngtcp2_path* path() { return &path_; }
  const asio::ip::udp::endpoint& local() const { return local_; }
  const asio::ip::udp::endpoint& remote() const { return remote_; }
  std::uint64_t generation() const { return gen_; }

 private:
  void point_path();
  std::optional<asio::ip::udp::socket> sock_;
  asio::ip::udp::endpoint local_;
  asio::ip::udp::endpoint remote_;
  ngtcp2_path path_{};
  std::uint64_t gen_ = 0;
};

// "Port unreachable" for a connected socket: nothing listens at the peer's address any more.
inline bool is_refused(const std::error_code& ec) { return ec == asio::error::connection_refused; }
inline bool is_would_block(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace velk::transport
