// What a room hands upward: statuses, room events as JSON text, media
// datagrams and socket messages, through one callback called on the pool's
// runtime thread.
#pragma once

#include "protocol/types.hpp"
#include "transport/buffer_chain.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace velk::room {

class Room;
class Socket;

enum class RoomStatus { Joining, Joined, Closed };

// "joining", "joined", "closed".
const char* room_status_name(RoomStatus status);

struct StatusMessage {
  std::shared_ptr<Room> room;
  RoomStatus status;
  std::string message;
};
struct RpcMessage {
  std::shared_ptr<Room> room;
  std::string text;
};
struct MediaMessage {
  std::shared_ptr<Room> room;
  protocol::PeerId peer_id = 0;
  std::uint32_t ssrc_id = 0;
  protocol::ChannelMask channel_mask;
  transport::Bytes bytes;  // the datagram as received, prefix included
};
struct SocketMessage {
  std::shared_ptr<Socket> socket;
  transport::Bytes bytes;
};

using DownstreamMessage = std::variant<StatusMessage, RpcMessage, MediaMessage, SocketMessage>;

// A shared handle to the callback; copies call the same callback.
class Downstream {
 public:
  using Callback = std::function<void(DownstreamMessage)>;
  explicit Downstream(Callback cb) : cb_(std::make_shared<Callback>(std::move(cb))) {}

  void emit(DownstreamMessage m) const { (*cb_)(std::move(m)); }
  void emit_room_status(std::shared_ptr<Room> room, RoomStatus status, std::string message) const {
    emit(StatusMessage{std::move(room), status, std::move(message)});
  }
  void emit_media(std::shared_ptr<Room> room, protocol::PeerId peer_id, std::uint32_t ssrc_id,
                  protocol::ChannelMask mask, transport::Bytes bytes) const {
    emit(MediaMessage{std::move(room), peer_id, ssrc_id, mask, std::move(bytes)});
  }
  void emit_socket(std::shared_ptr<Socket> socket, transport::Bytes bytes) const {
    emit(SocketMessage{std::move(socket), std::move(bytes)});
  }

 private:
  std::shared_ptr<Callback> cb_;
};

}  // namespace velk::room
