// Peer sockets: private channels between the own peer and one other peer of
// the room, carried by the room's session. Unreliable sockets send each
// message as one socket datagram; reliable sockets send their messages in
// order over a unidirectional WebTransport stream written by a writer task.
//
// A socket belongs to the session it was made in: it keeps that session's
// writer slot, and once the room has moved on to another slot every send
// fails with "socket closed".
#pragma once

#include "protocol/codec.hpp"
#include "protocol/types.hpp"
#include "transport/buffer_chain.hpp"
#include "transport/webtransport.hpp"
#include "util/async_queue.hpp"
#include "util/result.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velk::room {

class Room;
class SessionWriter;
class TaskHost;

enum class SocketType { Reliable = 0, Unreliable = 1 };

// Longest reliable message, on send and on receive.
inline constexpr std::size_t kMaxReliableMessage = 10485760;
// Reliable content is handed to the stream in slices of at most this size.
inline constexpr std::size_t kSocketWriteSlice = 64 * 1024;

// Most bytes a reliable socket keeps queued for sending (the socket's `unsent_bytes`); a send
// that would go beyond fails at once, so a sender faster than the network learns of it
// instead of filling memory.
inline constexpr std::uint64_t kMaxUnsentBytes = std::uint64_t{64} << 20;

struct SocketError {
  enum Kind { MessageTooLarge, Closed, BufferFull };
  Kind kind = Closed;
  std::uint64_t limit = 0;  // MessageTooLarge, BufferFull: the limit in bytes
  // "message can be at most {} bytes long", "socket closed", "send buffer full: ...".
  std::string text() const;
  static SocketError too_large(std::uint64_t limit) { return {MessageTooLarge, limit}; }
  static SocketError closed() { return {Closed, 0}; }
  static SocketError buffer_full(std::uint64_t limit) { return {BufferFull, limit}; }
};

struct SocketInformation {
  std::uint64_t unsent_bytes = 0;
  protocol::PeerId remote_peer_id = 0;
  std::int32_t priority = 0;
  std::int32_t label = 0;
  SocketType kind = SocketType::Reliable;
  bool inbound = false;
};

// The set-once cell that receives the SessionWriter of one session. A slot
// that is abandoned (the session was reset) never receives one.
class WriterSlot {
 public:
  // Called once: true when the writer is there, false when it never will be.
  using Waiter = std::function<void(bool)>;

  std::shared_ptr<SessionWriter> get() const;
  // Fills the slot; false when it was already filled or abandoned.
  bool set(std::shared_ptr<SessionWriter> writer);
  // Drops the writer (if any) and wakes the waiters with false.
  void abandon();
  // Calls `w` at once when the slot is settled, otherwise when it settles.
  void on_ready(Waiter w);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<SessionWriter> writer_;
  bool abandoned_ = false;
  std::vector<Waiter> waiters_;
};

// The key under which a socket's incoming traffic arrives: for a reply, the
// own socket's port with peer id 0 and the reply flag; otherwise the address
// as it arrived.
protocol::SocketAddress socket_lookup_key(protocol::SocketAddress arrived);
// The key of a socket the own peer opens on `port`.
protocol::SocketAddress outgoing_socket_key(std::uint32_t port);

class Socket : public std::enable_shared_from_this<Socket> {
 public:
  virtual ~Socket() = default;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Sends one message; never waits on the network. Any thread.
  virtual Result<void, SocketError> send(transport::Bytes message) = 0;
  virtual void close() = 0;
  virtual SocketType kind() const = 0;
  virtual std::uint64_t unsent_bytes() const { return 0; }

  std::uint32_t id() const { return id_; }
  protocol::SocketAddress address() const { return address_; }
  protocol::PeerId remote_peer_id() const { return address_.remote_peer_id(); }
  std::int32_t priority() const { return priority_; }
  std::int32_t label() const { return label_; }
  const std::shared_ptr<WriterSlot>& slot() const { return slot_; }
  SocketInformation information() const;

 protected:
  Socket(std::weak_ptr<Room> room, std::shared_ptr<WriterSlot> slot, protocol::SocketAddress address,
         std::int32_t priority, std::int32_t label);
  // The room, when it still exists and still uses this socket's slot.
  std::shared_ptr<Room> live_room() const;

  const std::uint32_t id_;
  const std::weak_ptr<Room> room_;
  const std::shared_ptr<WriterSlot> slot_;
  const protocol::SocketAddress address_;
  const std::int32_t priority_;
  const std::int32_t label_;
};

class UnreliableSocket final : public Socket {
 public:
  static std::shared_ptr<UnreliableSocket> create(std::weak_ptr<Room> room, std::shared_ptr<WriterSlot> slot,
                                                  protocol::SocketAddress address, std::int32_t priority,
                                                  std::int32_t label);
  Result<void, SocketError> send(transport::Bytes message) override;
  void close() override { closed_.store(true, std::memory_order_release); }
  SocketType kind() const override { return SocketType::Unreliable; }

 private:
  using Socket::Socket;
  std::atomic<bool> closed_{false};
};

// The whole room datagram of an unreliable socket message: prefix, type,
// header, payload. Nullopt when the header cannot be written.
std::optional<std::vector<std::uint8_t>> build_socket_datagram(transport::SessionId session, protocol::SocketAddress address,
                                                               std::int32_t priority, std::int32_t label,
                                                               protocol::ByteView payload);

class ReliableSocket final : public Socket {
 public:
  struct Item {
    enum Kind { Message, Ready, Gone } kind = Message;
    transport::Bytes bytes;
  };
  using Queue = AsyncQueue<Item>;

  // `host` runs the writer task (the pool's runtime), which its shutdown ends
  // by closing the socket's queue: no task of a socket outlives the runtime,
  // whatever holds the socket.
  static std::shared_ptr<ReliableSocket> create(std::weak_ptr<Room> room, std::shared_ptr<WriterSlot> slot,
                                                protocol::SocketAddress address, std::int32_t priority,
                                                std::int32_t label, std::weak_ptr<TaskHost> host);
  ~ReliableSocket() override;
  Result<void, SocketError> send(transport::Bytes message) override;
  void close() override;
  SocketType kind() const override { return SocketType::Reliable; }
  std::uint64_t unsent_bytes() const override { return unsent_->load(std::memory_order_acquire); }

 private:
  ReliableSocket(std::weak_ptr<Room> room, std::shared_ptr<WriterSlot> slot, protocol::SocketAddress address,
                 std::int32_t priority, std::int32_t label, std::weak_ptr<TaskHost> host)
      : Socket(std::move(room), std::move(slot), address, priority, label), host_(std::move(host)) {}

  const std::weak_ptr<TaskHost> host_;
  const std::shared_ptr<std::atomic<std::uint64_t>> unsent_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::mutex mu_;
  bool closed_ = false;
  std::shared_ptr<Queue> queue_;  // the writer: absent until the first send
};

// Frames one message for a socket stream (length header, then the content)
// in the pieces handed to the stream: the header joined to the first slice,
// then slices of at most `slice` bytes. The pieces share the message's buffer.
std::vector<transport::Bytes> frame_socket_message(const transport::Bytes& message, std::size_t slice = kSocketWriteSlice);

// Assembles messages from the items of a socket stream. Messages longer than
// kMaxReliableMessage are skipped; a message is complete once its announced
// length has arrived (at once for a length of 0).
class SocketMessageAssembler {
 public:
  // Feeds received bytes; calls `deliver` for each complete message. Returns
  // false on a decoding error (the stream is then given up).
  bool feed(protocol::ByteView bytes, const std::function<void(std::vector<std::uint8_t>)>& deliver);
  // Feeds what a StreamBuffer already holds.
  bool drain(protocol::StreamBuffer& buffer, const std::function<void(std::vector<std::uint8_t>)>& deliver);

 private:
  protocol::StreamBuffer buffer_;
  protocol::SocketStreamDecoder decoder_;
  std::vector<std::uint8_t> message_;
  std::uint64_t expected_ = 0;
  bool in_progress_ = false;
};

// The worker's side: a received socket datagram and an incoming socket stream.
void on_socket_datagram(const std::shared_ptr<Room>& room, protocol::SocketAddress address, std::int32_t priority,
                        std::int32_t label, transport::Bytes payload);
void on_new_uni_stream(const std::weak_ptr<Room>& room, transport::IncomingUniStream incoming);

}  // namespace velk::room
