// Identifier and channel value types shared by the room messages and the datagram format.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>

#include "util/result.hpp"

namespace velk::protocol {

// Peer number within a room, assigned by the server; 0 means not yet known.
using PeerId = std::uint32_t;

struct InvalidChannelError {
  const char* message() const noexcept { return "invalid channel"; }
  bool operator==(const InvalidChannelError&) const = default;
};

// A channel index, 0 to 63.
class Channel {
 public:
  static constexpr std::uint8_t kCount = 64;

  constexpr Channel() noexcept = default;
  static Result<Channel, InvalidChannelError> create(unsigned value) noexcept {
    if (value >= kCount) return Err(InvalidChannelError{});
    return Channel(static_cast<std::uint8_t>(value));
  }
  // For values already known to be below 64.
  static constexpr Channel unchecked(std::uint8_t value) noexcept { return Channel(value); }

  constexpr std::uint8_t value() const noexcept { return v_; }
  constexpr auto operator<=>(const Channel&) const = default;

 private:
  constexpr explicit Channel(std::uint8_t v) noexcept : v_(v) {}
  std::uint8_t v_ = 0;
};

// A set of channels: bit i stands for channel i.
struct ChannelMask {
  std::uint64_t bits = 0;

  static constexpr ChannelMask all() noexcept { return {~std::uint64_t{0}}; }
  static constexpr ChannelMask from_channels(std::span<const Channel> channels) noexcept {
    ChannelMask m;
    for (Channel c : channels) m.set(c);
    return m;
  }
  static constexpr ChannelMask from_channels(std::initializer_list<Channel> channels) noexcept {
    return from_channels(std::span<const Channel>(channels.begin(), channels.size()));
  }
  constexpr void set(Channel c) noexcept { bits |= std::uint64_t{1} << c.value(); }
  constexpr bool contains(Channel c) const noexcept { return (bits >> c.value()) & 1u; }
  constexpr bool empty() const noexcept { return bits == 0; }
  constexpr ChannelMask operator|(ChannelMask o) const noexcept { return {bits | o.bits}; }
  constexpr ChannelMask operator&(ChannelMask o) const noexcept { return {bits & o.bits}; }
  constexpr bool operator==(const ChannelMask&) const = default;
};

// Names one peer socket: a 53-bit packed value of the remote peer id (32 bits), the port
// (20 bits, chosen by the opening side) and the reply flag. Bit layout, low to high:
//   0 reply flag | 1-4 peer 0-3 | 5-7 port 0-2 | 8-11 peer 4-7 | 12-23 port 3-14 |
//   24-31 peer 8-15 | 32-36 port 15-19 | 37-52 peer 16-31
class SocketAddress {
 public:
  static constexpr std::uint32_t kMaxPort = 0xFFFFF;
  static constexpr std::uint64_t kLimit = std::uint64_t{1} << 53;  // every value is below

  constexpr SocketAddress() noexcept = default;
  static constexpr SocketAddress from_raw(std::uint64_t raw) noexcept { return SocketAddress(raw); }

  // nullopt when the port exceeds kMaxPort.
  static constexpr std::optional<SocketAddress> create(PeerId peer, std::uint32_t port,
                                                       bool is_reply) noexcept {
    if (port > kMaxPort) return std::nullopt;
    const std::uint64_t p = peer, q = port;
    std::uint64_t v = is_reply ? 1u : 0u;
    v |= (p & 0xF) << 1;
    v |= (q & 0x7) << 5;
    v |= ((p >> 4) & 0xF) << 8;
    v |= ((q >> 3) & 0xFFF) << 12;
    v |= ((p >> 8) & 0xFF) << 24;
    v |= ((q >> 15) & 0x1F) << 32;
    v |= ((p >> 16) & 0xFFFF) << 37;
    return SocketAddress(v);
  }

  constexpr std::uint64_t raw() const noexcept { return v_; }
  constexpr bool is_reply() const noexcept { return v_ & 1u; }
  constexpr PeerId remote_peer_id() const noexcept {
    return static_cast<PeerId>(((v_ >> 1) & 0xF) | (((v_ >> 8) & 0xF) << 4) |
                               (((v_ >> 24) & 0xFF) << 8) | (((v_ >> 37) & 0xFFFF) << 16));
  }
  constexpr std::uint32_t port() const noexcept {
    return static_cast<std::uint32_t>(((v_ >> 5) & 0x7) | (((v_ >> 12) & 0xFFF) << 3) |
                                      (((v_ >> 32) & 0x1F) << 15));
  }
  // The address with bit 0 replaced and every bit above 52 cleared.
  constexpr SocketAddress set_is_reply(bool flag) const noexcept {
    return SocketAddress(((v_ & ~std::uint64_t{1}) | (flag ? 1u : 0u)) & (kLimit - 1));
  }
  constexpr auto operator<=>(const SocketAddress&) const = default;

 private:
  constexpr explicit SocketAddress(std::uint64_t v) noexcept : v_(v) {}
  std::uint64_t v_ = 0;
};

}  // namespace velk::protocol
