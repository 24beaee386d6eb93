// The room handle and its runner: the record a room keeps across sessions,
// the commands of the application side, and the task on the pool's runtime
// that connects, runs the session worker and reconnects.
#pragma once

#include "protocol/api.hpp"
#include "protocol/datagram.hpp"
#include "room/backoff.hpp"
#include "room/datagram_filter.hpp"
#include "room/downstream.hpp"
#include "room/errors.hpp"
#include "room/filter.hpp"
#include "room/pool.hpp"
#include "room/sockets.hpp"
#include "transport/buffer_chain.hpp"
#include "util/async_queue.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace velk::room {

struct RoomMessage {
  enum Kind { Rpc, ResendUserData, Close };
  Kind kind;
  std::string text;  // Rpc: the JSON text of one command
};

// Everything the runner waits for arrives on one queue: commands, the end of
// a session, and the outcome of a connect attempt (tagged by generation so
// that late arrivals of an earlier session or attempt are ignored).
struct AbandonedEvent {};
struct PoolShutdownEvent {};
struct SessionEndedEvent {
  std::uint64_t generation;
  RoomError error;
};
struct ConnectDoneEvent {
  std::uint64_t generation;
  std::shared_ptr<Result<Session, ConnectFailure>> result;
};
// Steps of a connect attempt: its delay is over; its turn at the pool's set-up
// gate (a ticket or a refusal); it needs another turn (after a gateway exchange).
struct DelayDoneEvent {
  std::uint64_t generation;
};
struct TurnEvent {
  std::uint64_t generation;
  std::shared_ptr<SetupGate::Turn> turn;
};
struct NextSetupEvent {
  std::uint64_t generation;
};
using RunnerEvent = std::variant<RoomMessage, AbandonedEvent, SessionEndedEvent, ConnectDoneEvent, PoolShutdownEvent,
                                 DelayDoneEvent, TurnEvent, NextSetupEvent>;
using RunnerQueue = AsyncQueue<RunnerEvent>;

class Room final : public FilterRoomState, public std::enable_shared_from_this<Room> {
 public:
  // Creates the room and spawns its runner on the pool's runtime. With a
  // cipher, the room's datagrams are encrypted and decrypted with it.
  static std::shared_ptr<Room> create(const std::shared_ptr<ConnectionPool>& pool, std::optional<std::string> gateway,
                                      protocol::api::HelloRoom hello, std::shared_ptr<RpcFilter> filter,
                                      std::optional<Downstream> downstream,
                                      std::shared_ptr<crypto::CipherState> cipher = nullptr);
  // A room without a runner (tests of the filters and commands).
  static std::shared_ptr<Room> create_detached(protocol::api::HelloRoom hello,
                                               std::shared_ptr<RpcFilter> filter = std::make_shared<NoFilter>(),
                                               std::optional<Downstream> downstream = std::nullopt,
                                               std::shared_ptr<crypto::CipherState> cipher = nullptr);
  ~Room();
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  std::uint32_t id() const { return id_; }
  const std::optional<std::string>& gateway() const { return gateway_; }
  std::weak_ptr<ConnectionPool> pool() const { return pool_; }
  const std::optional<Downstream>& downstream() const { return downstream_; }
  const std::shared_ptr<RpcFilter>& filter() const { return filter_; }
  crypto::CipherState* cipher() const { return cipher_.get(); }

  // The stored hello, under the state lock.
  template <class F>
  auto with_hello(F&& f) {
    std::lock_guard lk(state_mu_);
    return f(hello_);
  }
  void edit_hello(const std::function<void(protocol::api::HelloRoom&)>& edit) override { with_hello(edit); }
  protocol::api::HelloRoom hello_copy() {
    std::lock_guard lk(state_mu_);
    return hello_;
  }

  std::optional<protocol::PeerId> own_peer_id() const {
    auto v = own_peer_id_.load(std::memory_order_acquire);
    return v ? std::optional<protocol::PeerId>(v) : std::nullopt;
  }
  void set_own_peer_id(protocol::PeerId id) override { own_peer_id_.store(id, std::memory_order_release); }
  std::optional<std::string> server_address() const;
  std::shared_ptr<SessionWriter> session_writer() const;
  bool is_closed() const { return closed_.load(std::memory_order_acquire); }

  void send_rpc(std::string text) { send(RoomMessage{RoomMessage::Rpc, std::move(text)}); }
  void send(RoomMessage message);
  void resend_user_data() { send(RoomMessage{RoomMessage::ResendUserData, {}}); }
  void close() { send(RoomMessage{RoomMessage::Close, {}}); }
  // Sends an application's datagram (its prefix, whatever it says, is
  // replaced by the session's) as one QUIC datagram of the current session:
  // stamped with the own peer id, encrypted with the room's cipher, its own
  // positions recorded. Dropped and counted without a session or when the
  // connection refuses it; a foreign sender or a cipher failure is an error
  // and sends nothing.
  Result<void, DatagramError> send_datagram(protocol::ByteView datagram);
  void session_reset();

  // Peer sockets (sockets.cpp). The current writer slot binds new sockets to
  // the session; session_reset gives the room a fresh slot and an empty table.
  std::shared_ptr<WriterSlot> writer_slot() const;
  // Nothing when the port is above 0xFFFFF, the pool is gone or the room is closed.
  std::shared_ptr<Socket> create_reliable_socket(protocol::PeerId remote_peer_id, std::uint32_t port,
                                                 std::int32_t priority, std::int32_t label);
  std::shared_ptr<Socket> create_unreliable_socket(protocol::PeerId remote_peer_id, std::uint32_t port,
                                                   std::int32_t priority, std::int32_t label);
  // Enters an outgoing socket under its key, replacing any socket with that key.
  void insert_outgoing_socket(SocketType type, protocol::SocketAddress address, std::shared_ptr<Socket> socket);
  // The socket under (type, key); when there is none and `create` is given,
  // the socket it makes with the current slot is entered under the key.
  std::shared_ptr<Socket> find_socket(
      SocketType type, protocol::SocketAddress key,
      const std::function<std::shared_ptr<Socket>(const std::shared_ptr<WriterSlot>&)>& create = {});
  std::size_t socket_count() const;

  // The back-off, under its lock.
  std::chrono::nanoseconds next_delay();

  // Received datagrams that could not be read (dropped, never ending the session).
  std::uint64_t dropped_datagrams() const { return dropped_datagrams_.load(std::memory_order_relaxed); }
  void count_dropped_datagram() { dropped_datagrams_.fetch_add(1, std::memory_order_relaxed); }
  // Datagrams to send that were dropped: no session, or the connection refused them.
  std::uint64_t refused_datagrams() const { return refused_datagrams_.load(std::memory_order_relaxed); }
  // Events from the service that were dropped (undecodable, refused by the filter, or
  // claiming to be the room's own status).
  std::uint64_t dropped_events() const { return dropped_events_.load(std::memory_order_relaxed); }
  void count_dropped_event() override { dropped_events_.fetch_add(1, std::memory_order_relaxed); }

  // Internal: the runner's end. True for the call that closed the room.
  bool mark_closed();
  void set_session_writer(std::shared_ptr<SessionWriter> w);
  const std::shared_ptr<RunnerQueue>& queue() const { return queue_; }

 private:
  Room(std::uint32_t id, std::optional<std::string> gateway, std::weak_ptr<ConnectionPool> pool,
       protocol::api::HelloRoom hello, std::shared_ptr<RpcFilter> filter, std::optional<Downstream> downstream,
       std::shared_ptr<crypto::CipherState> cipher);

  const std::uint32_t id_;
  const std::optional<std::string> gateway_;
  const std::weak_ptr<ConnectionPool> pool_;
  const std::shared_ptr<RunnerQueue> queue_ = RunnerQueue::create();
  const std::shared_ptr<RpcFilter> filter_;
  const std::optional<Downstream> downstream_;
  const std::shared_ptr<crypto::CipherState> cipher_;
  std::atomic<bool> closed_{false};

  mutable std::mutex session_mu_;
  std::shared_ptr<WriterSlot> slot_ = std::make_shared<WriterSlot>();
  std::map<std::pair<SocketType, std::uint64_t>, std::shared_ptr<Socket>> sockets_;

  std::mutex state_mu_;
  protocol::api::HelloRoom hello_;

  std::mutex backoff_mu_;
  TieredBackoff backoff_;

  std::atomic<protocol::PeerId> own_peer_id_{0};
  std::atomic<std::uint64_t> dropped_datagrams_{0};
  std::atomic<std::uint64_t> refused_datagrams_{0};
  std::atomic<std::uint64_t> dropped_events_{0};
};

// Sorted by channel, one entry per channel (the first of each run is kept).
void normalise_positions(std::vector<protocol::Position>& positions);
// Replaces, inserts or (at the origin) removes the stored position of each channel.
void record_positions(std::vector<protocol::Position>& stored, const protocol::PositionList& sent);
// The channels on which media from `sender` positions is heard by `own` positions.
protocol::ChannelMask receive_mask(const std::vector<protocol::Position>& own, const protocol::PositionList& sender);

}  // namespace velk::room
