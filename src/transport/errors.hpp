// The ways a QUIC connection, a stream write or read, or a datagram send can
// fail, and their texts.
#pragma once

#include <cstdint>
#include <string>

namespace velk::transport {

// Why a connection ended (or could not be used).
struct ConnectionError {
  enum Kind {
    VersionMismatch,    // no common QUIC version
    TransportError,     // this side detected a protocol or TLS error
    ConnectionClosed,   // the peer closed with a transport error code
    ApplicationClosed,  // the peer closed with an application code
    Reset,              // stateless reset by the peer
    TimedOut,           // idle or handshake time-out
    LocallyClosed,      // closed by this side
  };
  Kind kind = LocallyClosed;
  std::uint64_t code = 0;  // transport or application error code
  std::string reason;      // reason phrase (or the TLS failure in words)

  std::string text() const;
  // A transport error code in the TLS alert range (0x100..0x1FF).
  bool is_tls_alert() const {
    return (kind == TransportError || kind == ConnectionClosed) && code >= 0x100 && code <= 0x1FF;
  }
  static ConnectionError timed_out() { return {TimedOut, 0, {}}; }
};

struct WriteError {
  enum Kind { Stopped, ConnectionLost, ClosedStream };
  Kind kind;
  std::uint64_t code = 0;  // Stopped: the peer's code
  ConnectionError connection{};
  std::string text() const;
};

struct ReadError {
  enum Kind { Reset, ConnectionLost, ClosedStream };
  Kind kind;
  std::uint64_t code = 0;  // Reset: the peer's code
  ConnectionError connection{};
  std::string text() const;
};

struct SendDatagramError {
  enum Kind { UnsupportedByPeer, TooLarge, ConnectionLost, Empty };
  Kind kind;
  ConnectionError connection{};
  std::string text() const;
};

// The name of a QUIC transport error code in words (TLS alerts by their name).
std::string transport_code_name(std::uint64_t code);

}  // namespace velk::transport
