// Shared pieces of the room classes: the join state cell, the queues of a
// room and the RoomSink that fills them on the pool's runtime thread.
#pragma once

#include "crypto/cipher.hpp"
#include "python/common.hpp"
#include "room/downstream.hpp"
#include "transport/buffer_chain.hpp"
#include "util/async_queue.hpp"

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velk::python {

struct JoinResult {
  enum Kind { Joining, Joined, Closed } kind = Joining;
  std::string room_id;
  std::string customer;
  std::uint32_t own_peer_id = 0;
  std::string message;  // Closed
};

// A latest-value cell with one writer and asynchronous readers.
class JoinCell {
 public:
  using Wake = AsyncQueue<int>;
  struct Snapshot {
    JoinResult value;
    bool writer_gone;
  };
  void publish(JoinResult v);
  void writer_dropped();
  Snapshot read() const;
  // A wake-up queue that receives an item on the next change.
  std::shared_ptr<Wake> subscribe();

 private:
  void wake_all(std::unique_lock<std::mutex>& lk);
  mutable std::mutex mu_;
  JoinResult value_;
  bool writer_gone_ = false;
  std::vector<std::weak_ptr<Wake>> waiters_;
};

struct DatagramItem {
  std::uint32_t room_ref = 0;
  std::uint32_t peer_id = 0;
  std::uint32_t ssrc_id = 0;
  std::uint64_t channel_mask = 0;
  transport::Bytes data;
};

using DatagramQueue = LoopQueue<DatagramItem>;
// Received datagrams wait for the application in a queue of at most this many;
// when it is full the oldest is dropped (and counted), so a reader that falls
// behind resumes with the newest voice.
inline constexpr std::size_t kMaxWaitingDatagrams = 1024;
using EventQueue = LoopQueue<std::string>;

// One received peer socket message (sockets.cpp).
struct SocketItem {
  std::shared_ptr<room::Socket> socket;
  transport::Bytes data;
};
using SocketQueue = LoopQueue<SocketItem>;

// Turns what a room hands upward into queue items and join states; never
// touches Python and never waits.
class RoomSink {
 public:
  RoomSink(std::shared_ptr<JoinCell> join, std::shared_ptr<DatagramQueue> datagrams, std::shared_ptr<EventQueue> events,
           std::shared_ptr<crypto::CipherState> cipher = nullptr)
      : join_(std::move(join)), datagrams_(std::move(datagrams)), events_(std::move(events)), cipher_(std::move(cipher)) {}
  // Received datagrams dropped because the application did not read them in time.
  const std::shared_ptr<std::atomic<std::uint64_t>>& unread_dropped() const { return unread_dropped_; }
  ~RoomSink();
  RoomSink(const RoomSink&) = delete;
  RoomSink& operator=(const RoomSink&) = delete;

  void handle(room::DownstreamMessage message);
  // With a cipher, hands the event text to it (under its lock) before Python sees it.
  void notify_cipher(const std::string& text);
  static room::Downstream into_downstream(std::shared_ptr<RoomSink> sink);
  // Where received peer socket messages go; set before the room starts.
  void set_socket_queue(std::shared_ptr<SocketQueue> q) { sockets_ = std::move(q); }

 private:
  std::shared_ptr<JoinCell> join_;
  std::shared_ptr<DatagramQueue> datagrams_;
  std::shared_ptr<EventQueue> events_;
  std::shared_ptr<SocketQueue> sockets_;
  std::shared_ptr<crypto::CipherState> cipher_;
  const std::shared_ptr<std::atomic<std::uint64_t>> unread_dropped_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// Stream objects over a room's queues (events.cpp).
struct DatagramStream {
  std::shared_ptr<DatagramQueue> queue;
};
struct RpcStream {
  std::shared_ptr<EventQueue> queue;
};

// The room's peer sockets from Python (sockets.cpp): VelkRoom.create_socket
// and VelkRoom.sockets.
pybind11::object create_socket(const std::shared_ptr<room::Room>& room, std::atomic<std::uint32_t>& next_port,
                               pybind11::handle remote_peer_id, pybind11::handle kind, pybind11::handle priority,
                               pybind11::handle label);
pybind11::object socket_stream(const std::shared_ptr<SocketQueue>& queue);

}  // namespace velk::python
