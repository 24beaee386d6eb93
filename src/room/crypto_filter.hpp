// The end-to-end cipher's side of a room: the RPC filter that encrypts and decrypts user
// data and messages, and the context through which the cipher reaches the room (event
// injection, user-data resend).
#pragma once

#include "crypto/cipher.hpp"
#include "room/filter.hpp"
#include "util/async_queue.hpp"

#include <functional>
#include <memory>
#include <string>

namespace velk::room {

class Room;

// Each hook holds the room's CipherState lock for its whole run and refuses the item on
// any crypto error, or when that lock is unusable.
class CryptoRpcFilter final : public RpcFilter {
 public:
  explicit CryptoRpcFilter(std::shared_ptr<crypto::CipherState> state) : state_(std::move(state)) {}

  std::optional<Bytes> outgoing_user_data(ByteView data) override;
  std::optional<Bytes> incoming_user_data(PeerId peer_id, ByteView data) override;
  std::optional<Bytes> outgoing_message(ByteView data) override;
  std::optional<Bytes> incoming_message(PeerId sender_peer_id, ByteView data) override;

  const std::shared_ptr<crypto::CipherState>& state() const { return state_; }

 private:
  std::shared_ptr<crypto::CipherState> state_;
};

// A weak reference to the room and a write end of its event queue (any queue: `push`
// appends an event text to it, on any thread, without waiting).
class RoomCipherContext final : public crypto::CipherContext {
 public:
  using EventQueue = AsyncQueue<std::string>;
  using PushEvent = std::function<void(std::string)>;
  RoomCipherContext(std::weak_ptr<Room> room, PushEvent push) : room_(std::move(room)), push_(std::move(push)) {}
  RoomCipherContext(std::weak_ptr<Room> room, std::shared_ptr<EventQueue> events)
      : RoomCipherContext(std::move(room), [events = std::move(events)](std::string text) { events->push(std::move(text)); }) {}

  void push_event(std::string text) override;
  void resend_user_data() override;

 private:
  std::weak_ptr<Room> room_;
  PushEvent push_;
};

}  // namespace velk::room
