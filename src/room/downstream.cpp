#include "room/downstream.hpp"

namespace velk::room {

const char* room_status_name(RoomStatus status) {
  switch (status) {
    case RoomStatus::Joining: return "joining";
    case RoomStatus::Joined: return "joined";
    case RoomStatus::Closed: return "closed";
  }
  return "closed";
}

}  // namespace velk::room
