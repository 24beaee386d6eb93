#include "room/errors.hpp"

#include <fmt/format.h>

namespace velk::room {

std::string GatewayError::text() const {
  switch (kind) {
    case InvalidAuthorizationValue: return "authorization contains invalid characters";
    case Connection:
    case Client: return detail;
    case Json: return fmt::format("gateway returned invalid json; {}", detail);
    case InvalidResponse: return "response is not valid";
    case Rejected: return detail;
  }
  return detail;
}

std::string ConnectionPoolError::text() const {
  switch (kind) {
    case OpenRoomRejected: return fmt::format("open room was rejected: {}", detail);
    case Closed: return "connection pool is closed";
    default: return detail;
  }
}

std::string RoomError::text() const {
  switch (kind) {
    case Abandoned: return "room has been abandoned";
    case ConnectionLost: return "connection lost";
    case Requested: return "room closed by user request";
    case Gateway: return fmt::format("gateway failed with ({})", detail);
    case UnpackedUserData: return "user data not packed";
    case FilterRejectedUserData: return "filter rejected user data";
    case Datagram: return fmt::format("invalid datagram ({})", detail);
    case PoolShutdown: return "connection pool has been shut down";
    default: return detail;
  }
}

std::string RoomError::debug() const {
  static const char* const names[] = {"Pool",   "Abandoned", "Connect", "ConnectionLost",   "Requested",
                                      "Gateway", "Encode",   "Decode",  "Json",             "UnpackedUserData",
                                      "FilterRejectedUserData", "Datagram", "PoolShutdown"};
  return fmt::format("{}(\"{}\")", names[kind], text());
}

}  // namespace velk::room
