// Error values of the room client library: gateway exchange, connection pool
// and room. Each has a fixed display text; callers tell failures apart by text.
#pragma once

#include <cstdint>
#include <string>

namespace velk::room {

struct GatewayError {
  enum Kind { InvalidAuthorizationValue, Connection, Client, Json, InvalidResponse, Rejected };
  Kind kind;
  std::string detail;  // Connection, Client: the HTTP client's text; Json: the parser's; Rejected: the gateway's message

  std::string text() const;
  // Connection and Client are transient; a retry with the same inputs may succeed.
  bool is_hard() const { return kind != Connection && kind != Client; }
};

struct ConnectionPoolError {
  enum Kind { Connect, OpenBiDi, InvalidServerHello, OpenRoomRejected, Closed };
  Kind kind;
  std::string detail;

  std::string text() const;
};

struct RoomError {
  enum Kind {
    Pool,
    Abandoned,
    Connect,
    ConnectionLost,
    Requested,
    Gateway,
    Encode,
    Decode,
    Json,
    UnpackedUserData,
    FilterRejectedUserData,
    Datagram,
    PoolShutdown,  // the room's connection pool was shut down
  };
  Kind kind;
  std::string detail;

  std::string text() const;
  std::string debug() const;  // variant name and text, for the debug log
  // Whether a session that ended with this error is followed by a reconnect.
  bool reconnects() const { return kind != Abandoned && kind != Requested && kind != PoolShutdown; }
};

}  // namespace velk::room
