/*
 * Owns the connection's UDP socket and keeps ngtcp2's path structure pointing at the current local
 * and remote endpoints. connect and adopt refresh the local address and repoint the path.
 * open_fresh prepares a replacement socket without touching the current one, so a failed path
 * change leaves everything as it was.
 */
#include "transport/udp_path.hpp"

namespace velk::transport {

UdpPath::UdpPath(asio::ip::udp::socket socket, const asio::ip::udp::endpoint& remote)
    : sock_(std::move(socket)), remote_(remote) {
  point_path();
}

void UdpPath::point_path() {
  // The path holds raw pointers into local_ and remote_, so it must be repointed whenever either
  // changes. The lengths follow each endpoint's current address family.
  path_.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(local_.data());
  path_.local.addrlen = static_cast<ngtcp2_socklen>(local_.size());
  path_.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(remote_.data());
  path_.remote.addrlen = static_cast<ngtcp2_socklen>(remote_.size());
}

std::error_code UdpPath::connect() {
  std::error_code ec;
  sock_->non_blocking(true, ec);
  sock_->connect(remote_, ec);
  if (ec) return ec;
  local_ = sock_->local_endpoint(ec);
  point_path();
  return {};
}

std::optional<UdpPath::Fresh> UdpPath::open_fresh(std::error_code& ec) {
  ec = {};
  asio::ip::udp::socket fresh(sock_->get_executor());
  fresh.open(remote_.protocol(), ec);
  // Port 0 lets the system pick a new local port. Each step runs only if the previous one
  // succeeded, and on any error the unused socket is closed when it goes out of scope.
  if (!ec) fresh.bind(asio::ip::udp::endpoint(remote_.protocol(), 0), ec);
  if (!ec) fresh.non_blocking(true, ec);
  if (!ec) fresh.connect(remote_, ec);
  asio::ip::udp::endpoint local;
  if (!ec) local = fresh.local_endpoint(ec);
  if (ec) return std::nullopt;
  return Fresh{std::move(fresh), local};
}

void UdpPath::adopt(Fresh fresh) {
  // The generation rises before the swap, so handlers started on the old socket can tell they are
  // stale.
  ++gen_;
  std::error_code ec;
  sock_->close(ec);
  sock_.emplace(std::move(fresh.socket));
  local_ = fresh.local;
  point_path();
}

UdpPath::SendResult UdpPath::send(const std::uint8_t* data, std::size_t n) {
  std::error_code ec;
  sock_->send(asio::buffer(data, n), 0, ec);
  // WouldBlock and Refused are kept apart from other failures so the caller can retry later or
  // treat the peer as gone.
  if (is_would_block(ec)) return SendResult::WouldBlock;
  if (is_refused(ec)) return SendResult::Refused;
  return ec ? SendResult::Failed : SendResult::Sent;
}

void UdpPath::send_last(const std::uint8_t* data, std::size_t n) {
  std::error_code ec;
  // Errors are ignored because this send is best effort, and a released socket sends nothing.
  if (sock_) sock_->send(asio::buffer(data, n), 0, ec);
}

void UdpPath::close() {
  std::error_code ec;
  if (sock_) sock_->close(ec);
}

void UdpPath::release() { sock_.reset(); }

}  // namespace velk::transport
