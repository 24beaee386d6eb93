/*
 * Peer sockets of a room. Sockets are registered in the room's table under a lookup key. An
 * unreliable socket sends each message as one QUIC datagram through the current session writer. A
 * reliable socket queues messages for a writer task, which waits until the WriterSlot gets a
 * writer, opens a unidirectional WebTransport stream, writes the socket hello and then
 * length-framed messages. Incoming datagrams and streams are matched to sockets by key; the first
 * contact from a peer creates a reply socket, and assembled messages go to the room's downstream.
 * A socket belongs to the slot it was made with, and live_room rejects it once the room holds
 * another slot.
 */
#include "room/sockets.hpp"

#include "protocol/api.hpp"
#include "protocol/datagram.hpp"
#include "protocol/ids.hpp"
#include "protocol/io.hpp"
#include "room/room.hpp"
#include "room/uni_hello.hpp"
#include "util/log.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <deque>

namespace velk::room {

using protocol::SocketAddress;

// ---- errors, keys, information ---------------------------------------------------

std::string SocketError::text() const {
  // The limit differs by kind: the datagram maximum for datagrams and kMaxReliableMessage for
  // reliable messages. A full buffer reports kMaxUnsentBytes.
  if (kind == MessageTooLarge) return fmt::format("message can be at most {} bytes long", limit);
  if (kind == BufferFull)
    return fmt::format("send buffer full: at most {} bytes may wait to be sent; retry once unsent_bytes has dropped",
                       limit);
  return "socket closed";
}

SocketAddress socket_lookup_key(SocketAddress arrived) {
  // Non-reply arrivals keep the peer's full address, so each remote peer gets its own reply
  // socket.
  if (!arrived.is_reply()) return arrived;
  // A reply is looked up with peer id 0 and the reply flag, the same key outgoing_socket_key
  // gives. A reply from any peer on port p therefore finds the socket opened on p.
  return *SocketAddress::create(0, arrived.port(), true);
}

SocketAddress outgoing_socket_key(std::uint32_t port) { return *SocketAddress::create(0, port, true); }

Socket::Socket(std::weak_ptr<Room> room, std::shared_ptr<WriterSlot> slot, SocketAddress address, std::int32_t priority,
               std::int32_t label)
    : id_(protocol::next_id()),
      room_(std::move(room)),
      slot_(std::move(slot)),
      address_(address),
      priority_(priority),
      label_(label) {}

SocketInformation Socket::information() const {
  return {unsent_bytes(), remote_peer_id(), priority_, label_, kind(), address_.is_reply()};
}

std::shared_ptr<Room> Socket::live_room() const {
  auto room = room_.lock();
  // A socket counts as dead once its room is gone or closed, or once the room holds another slot.
  if (!room || room->is_closed() || room->writer_slot() != slot_) return nullptr;
  return room;
}

// ---- WriterSlot ---------------------------------------------------------------------

std::shared_ptr<SessionWriter> WriterSlot::get() const {
  std::lock_guard lk(mu_);
  return writer_;
}

bool WriterSlot::set(std::shared_ptr<SessionWriter> writer) {
  std::vector<Waiter> waiters;
  {
    std::lock_guard lk(mu_);
    // A writer is set at most once. This refuses when the slot already has a writer, was
    // abandoned, or is given null. Waiters are told `true` outside the lock.
    if (writer_ || abandoned_ || !writer) return false;
    writer_ = std::move(writer);
    waiters.swap(waiters_);
  }
  for (auto& w : waiters) w(true);
  return true;
}

void WriterSlot::abandon() {
  std::vector<Waiter> waiters;
  std::shared_ptr<SessionWriter> old;
  {
    std::lock_guard lk(mu_);
    abandoned_ = true;
    // The old writer is swapped out so it is destroyed after the lock is released. Waiters are
    // told `false`.
    old.swap(writer_);
    waiters.swap(waiters_);
  }
  for (auto& w : waiters) w(false);
}

void WriterSlot::on_ready(Waiter w) {
  bool ready = false;
  {
    std::lock_guard lk(mu_);
    // While undecided, the waiter is queued. Otherwise it is called at once with whether a writer
    // exists.
    if (!writer_ && !abandoned_) {
      waiters_.push_back(std::move(w));
      return;
    }
    ready = writer_ != nullptr;
  }
  w(ready);
}

// ---- the room's socket table -----------------------------------------------------------

std::shared_ptr<WriterSlot> Room::writer_slot() const {
  std::lock_guard lk(session_mu_);
  return slot_;
}

std::shared_ptr<Socket> Room::create_reliable_socket(protocol::PeerId remote_peer_id, std::uint32_t port,
                                                     std::int32_t priority, std::int32_t label) {
  auto address = SocketAddress::create(remote_peer_id, port, false);
  // An address SocketAddress::create cannot form yields no socket. A reliable socket also needs
  // the pool, which serves as the host of its writer task.
  if (!address) return nullptr;
  auto pool = pool_.lock();
  if (!pool || is_closed()) return nullptr;
  auto socket = ReliableSocket::create(weak_from_this(), writer_slot(), *address, priority, label, pool);
  insert_outgoing_socket(SocketType::Reliable, *address, socket);
  return socket;
}

std::shared_ptr<Socket> Room::create_unreliable_socket(protocol::PeerId remote_peer_id, std::uint32_t port,
                                                       std::int32_t priority, std::int32_t label) {
  auto address = SocketAddress::create(remote_peer_id, port, false);
  if (!address || is_closed()) return nullptr;
  auto socket = UnreliableSocket::create(weak_from_this(), writer_slot(), *address, priority, label);
  insert_outgoing_socket(SocketType::Unreliable, *address, socket);
  return socket;
}

void Room::insert_outgoing_socket(SocketType type, SocketAddress address, std::shared_ptr<Socket> socket) {
  std::shared_ptr<Socket> replaced;
  std::lock_guard lk(session_mu_);
  // The key drops the remote peer id, so a second outgoing socket on the same port replaces the
  // first, whatever its peer. `replaced` is declared before the lock guard, so the old socket is
  // destroyed after session_mu_ is released.
  auto& entry = sockets_[{type, outgoing_socket_key(address.port()).raw()}];
  replaced.swap(entry);
  entry = std::move(socket);
}

std::shared_ptr<Socket> Room::find_socket(
    SocketType type, SocketAddress key, const std::function<std::shared_ptr<Socket>(const std::shared_ptr<WriterSlot>&)>& create) {
  std::lock_guard lk(session_mu_);
  auto it = sockets_.find({type, key.raw()});
  if (it != sockets_.end()) return it->second;
  if (!create) return nullptr;
  // `create` runs under session_mu_ with the current slot. The lookup and the insert are therefore
  // one step, and two arrivals for the same key cannot make two sockets.
  auto socket = create(slot_);
  if (socket) sockets_[{type, key.raw()}] = socket;
  return socket;
}

std::size_t Room::socket_count() const {
  std::lock_guard lk(session_mu_);
  return sockets_.size();
}

// ---- unreliable sockets -------------------------------------------------------------------

std::shared_ptr<UnreliableSocket> UnreliableSocket::create(std::weak_ptr<Room> room, std::shared_ptr<WriterSlot> slot,
                                                           SocketAddress address, std::int32_t priority,
                                                           std::int32_t label) {
  return std::shared_ptr<UnreliableSocket>(
      new UnreliableSocket(std::move(room), std::move(slot), address, priority, label));
}

std::optional<std::vector<std::uint8_t>> build_socket_datagram(transport::SessionId session, SocketAddress address,
                                                               std::int32_t priority, std::int32_t label,
                                                               protocol::ByteView payload) {
  std::vector<std::uint8_t> out;
  out.reserve(session.prefix_size() + 24 + payload.size());
  // The session prefix is written first, and the datagram's serialized bytes follow it.
  out.resize(session.prefix_size());
  session.write_prefix(out.data());
  protocol::ByteWriter w(out);
  auto dg = protocol::Datagram::socket(protocol::SocketHeader{address, priority, label}, payload);
  if (!dg.serialize(w)) return std::nullopt;
  return out;
}

Result<void, SocketError> UnreliableSocket::send(transport::Bytes message) {
  // The checks run in order: a closed socket, a dead room, no writer yet (silent success, since
  // the message is dropped), no datagram support (closed), then size.
  if (closed_.load(std::memory_order_acquire)) return Err(SocketError::closed());
  if (!live_room()) return Err(SocketError::closed());
  auto writer = slot_->get();
  if (!writer) return {};  // still connecting: the message is dropped
  const auto max = writer->connection()->max_datagram_size();
  if (!max) return Err(SocketError::closed());
  // The payload alone already exceeds the maximum: refused before building.
  if (message.size() > *max) return Err(SocketError::too_large(*max));
  auto datagram = build_socket_datagram(writer->session(), address_, priority_, label_,
                                        protocol::ByteView(message.data(), message.size()));
  if (!datagram) return Err(SocketError::closed());
  // The built datagram, with prefix and header, can still exceed the maximum. For example, with a
  // maximum of 1200, a 1200-byte payload passes the first check but fails here.
  if (datagram->size() > *max) return Err(SocketError::too_large(*max));
  if (!writer->connection()->send_datagram(transport::Bytes(std::move(*datagram)))) return Err(SocketError::closed());
  return {};
}

// ---- reliable sockets: framing ---------------------------------------------------------------

std::vector<transport::Bytes> frame_socket_message(const transport::Bytes& message, std::size_t slice) {
  protocol::Bytes header;
  protocol::SocketStreamEncoder{}.encode(protocol::SocketStreamLength{message.size()}, header);
  std::vector<transport::Bytes> out;
  // The first piece carries the header plus up to `slice` minus the header's size of content, or
  // one byte when the header alone fills a slice. Example: slice 100, a 3-byte header and 250
  // bytes of content give 97, then 100, then 53. An empty message is a lone header.
  const std::size_t first = std::min(message.size(), slice > header.size() ? slice - header.size() : std::size_t{1});
  header.insert(header.end(), message.data(), message.data() + first);
  out.emplace_back(std::move(header));
  for (std::size_t off = first; off < message.size(); off += slice)
    out.push_back(message.slice(off, std::min(slice, message.size() - off)));
  return out;
}

bool SocketMessageAssembler::feed(protocol::ByteView bytes,
                                  const std::function<void(std::vector<std::uint8_t>)>& deliver) {
  buffer_.append(bytes);
  // Returns false only when the decoder rejects the bytes.
  return drain(buffer_, deliver);
}

bool SocketMessageAssembler::drain(protocol::StreamBuffer& buffer,
                                   const std::function<void(std::vector<std::uint8_t>)>& deliver) {
  for (;;) {
    auto item = decoder_.decode(buffer);
    if (!item) return false;
    // An empty item means more bytes are needed; the buffered bytes stay for the next feed.
    if (!item.value()) return true;
    if (auto* len = std::get_if<protocol::SocketStreamLength>(&*item.value())) {
      // With in_progress_ cleared, the data items of an oversized message are skipped.
      if (len->length > kMaxReliableMessage) {
        // Too long: its content is read and discarded.
        in_progress_ = false;
      } else {
        message_.clear();
        message_.reserve(len->length);
        expected_ = len->length;
        in_progress_ = true;
      }
    } else if (in_progress_) {
      const auto& piece = std::get<protocol::SocketStreamData>(*item.value()).bytes;
      message_.insert(message_.end(), piece.begin(), piece.end());
    }
    // A zero-length message is delivered right after its length item, because 0 equals expected_
    // at once.
    if (in_progress_ && message_.size() == expected_) {
      in_progress_ = false;
      deliver(std::move(message_));
      // Reassigning after the move leaves message_ in a known empty state.
      message_ = {};
    }
  }
}

// ---- reliable sockets: the socket and its writer task -------------------------------------------

namespace {

void deduct(std::atomic<std::uint64_t>& unsent, std::uint64_t n) { unsent.fetch_sub(n, std::memory_order_acq_rel); }

struct WriterTask {
  std::shared_ptr<void> guard;  // registration with the host, which ends the task when it shuts down
  std::shared_ptr<ReliableSocket::Queue> queue;
  std::shared_ptr<std::atomic<std::uint64_t>> unsent;
  std::shared_ptr<WriterSlot> slot;
  protocol::api::HelloSocket hello;

  // Ends the task: no more messages are taken, and what waits is discarded.
  void give_up(std::deque<transport::Bytes>& pending) {
    // Closing makes later pushes fail. All pending and queued message bytes are deducted, so
    // discarded messages no longer count against the unsent-bytes limit.
    queue->close();
    for (auto& m : pending) deduct(*unsent, m.size());
    pending.clear();
    while (auto item = queue->try_pop())
      if (item->kind == ReliableSocket::Item::Message) deduct(*unsent, item->bytes.size());
  }

  // Writes one message; on a failure what remains of it is deducted.
  asio::awaitable<bool> write_message(transport::SendStream& stream, const transport::Bytes& message) {
    auto pieces = frame_socket_message(message);
    std::uint64_t left = message.size();
    // The first piece's content is the total minus what the later pieces carry, because that piece
    // also holds the header.
    std::uint64_t first = message.size();  // content carried by the first piece (after the header)
    for (std::size_t i = 1; i < pieces.size(); ++i) first -= pieces[i].size();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const std::uint64_t content = i == 0 ? first : pieces[i].size();
      auto w = co_await stream.write_all(std::move(pieces[i]));
      if (!w) {
        deduct(*unsent, left);
        co_return false;
      }
      // unsent falls piece by piece as content is written. On a failure, the unwritten rest is
      // deducted instead.
      deduct(*unsent, content);
      left -= content;
    }
    co_return true;
  }

  static asio::awaitable<void> run(std::shared_ptr<WriterTask> self) {
    auto& q = *self->queue;
    std::deque<transport::Bytes> pending;
    // Wait for the session, keeping what arrives meanwhile in order.
    {
      std::weak_ptr<ReliableSocket::Queue> weak = self->queue;
      // The slot keeps only a weak reference to the queue. Ready or Gone is pushed behind the
      // messages already queued, so those are taken first and kept in order.
      self->slot->on_ready([weak](bool ready) {
        if (auto q = weak.lock()) q->push({ready ? ReliableSocket::Item::Ready : ReliableSocket::Item::Gone, {}});
      });
    }
    for (;;) {
      auto item = co_await q.async_pop(asio::use_awaitable);
      if (!item) {  // closed or dropped before the session came
        self->give_up(pending);
        co_return;
      }
      if (item->kind == ReliableSocket::Item::Message) {
        pending.push_back(std::move(item->bytes));
        continue;
      }
      if (item->kind == ReliableSocket::Item::Gone) {
        self->give_up(pending);
        co_return;
      }
      // Ready: the session exists, so the queued messages go to a stream.
      break;
    }
    auto writer = self->slot->get();
    // The slot can be abandoned between Ready and this point, which leaves no writer.
    if (!writer) {
      self->give_up(pending);
      co_return;
    }
    auto opened = co_await transport::open_webtransport_uni_stream(writer->connection(), writer->session());
    // The session writer is not held for the stream's lifetime.
    writer.reset();
    if (!opened) {
      log::get("room")->debug("opening socket stream failed: {}", opened.error().text());
      self->give_up(pending);
      co_return;
    }
    transport::SendStream stream = std::move(opened.value());
    // The hello goes first: the receiver learns which socket the stream belongs to only from it.
    stream.set_priority(self->hello.priority);
    auto hello = protocol::api::UniHello{self->hello}.encode();
    auto w = co_await stream.write_all(transport::Bytes(std::move(hello)));
    if (!w) {
      self->give_up(pending);
      co_return;
    }
    while (!pending.empty()) {
      auto m = std::move(pending.front());
      pending.pop_front();
      if (!co_await self->write_message(stream, m)) {
        self->give_up(pending);
        co_return;
      }
    }
    for (;;) {
      auto item = co_await q.async_pop(asio::use_awaitable);
      if (!item) break;  // closed and drained: the stream ends after what was written
      // Late Ready or Gone items are ignored once the stream is open.
      if (item->kind != ReliableSocket::Item::Message) continue;
      if (!co_await self->write_message(stream, item->bytes)) {
        self->give_up(pending);
        co_return;
      }
    }
    (void)stream.finish();
  }
};

}  // namespace

std::shared_ptr<ReliableSocket> ReliableSocket::create(std::weak_ptr<Room> room, std::shared_ptr<WriterSlot> slot,
                                                       SocketAddress address, std::int32_t priority, std::int32_t label,
                                                       std::weak_ptr<TaskHost> host) {
  return std::shared_ptr<ReliableSocket>(
      new ReliableSocket(std::move(room), std::move(slot), address, priority, label, std::move(host)));
}

ReliableSocket::~ReliableSocket() {
  // Closing the queue lets the writer task write what is queued, then finish the stream.
  if (queue_) queue_->close();
}

Result<void, SocketError> ReliableSocket::send(transport::Bytes message) {
  const std::uint64_t n = message.size();
  if (n > kMaxReliableMessage) return Err(SocketError::too_large(kMaxReliableMessage));
  if (!live_room()) return Err(SocketError::closed());
  // The bytes are reserved before the check, so concurrent senders see each other's reservations.
  // If the total goes over kMaxUnsentBytes, the reservation is undone.
  if (unsent_->fetch_add(n, std::memory_order_acq_rel) + n > kMaxUnsentBytes) {
    deduct(*unsent_, n);
    return Err(SocketError::buffer_full(kMaxUnsentBytes));
  }
  std::lock_guard lk(mu_);
  // closed_ is read under mu_, which orders it against close() and the task set-up.
  if (closed_) {
    deduct(*unsent_, n);
    return Err(SocketError::closed());
  }
  if (!queue_) {
    // The writer task is made on the first send. host->enter registers a callback that closes the
    // queue when the host shuts down, and the task keeps the guard.
    queue_ = Queue::create();
    auto task = std::make_shared<WriterTask>();
    task->queue = queue_;
    task->unsent = unsent_;
    task->slot = slot_;
    task->hello = protocol::api::HelloSocket{address_, priority_, label_};
    auto host = host_.lock();
    if (host) task->guard = host->enter([q = std::weak_ptr<Queue>(queue_)] {
      if (auto queue = q.lock()) queue->close();
    });
    // No runtime to write on: the socket is closed (the push below fails).
    if (!task->guard || !host->spawn(WriterTask::run(std::move(task)))) queue_->close();
  }
  // Pushing fails on a closed queue, and then the reservation is given back.
  if (!queue_->push(Item{Item::Message, std::move(message)})) {
    deduct(*unsent_, n);
    return Err(SocketError::closed());
  }
  return {};
}

void ReliableSocket::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  if (queue_) queue_->close();
}

// ---- receiving ----------------------------------------------------------------------------------

void on_socket_datagram(const std::shared_ptr<Room>& room, SocketAddress address, std::int32_t priority,
                        std::int32_t label, transport::Bytes payload) {
  // An address without a remote peer id is ignored.
  if (address.remote_peer_id() == 0) return;
  const auto key = socket_lookup_key(address);
  std::function<std::shared_ptr<Socket>(const std::shared_ptr<WriterSlot>&)> create;
  // Only a first contact (not a reply) may create a socket, so a reply with no matching socket is
  // dropped.
  if (!address.is_reply()) {
    // Captured by value: `create` outlives this block.
    create = [weak = std::weak_ptr<Room>(room), reply = address.set_is_reply(true), priority,
              label](const std::shared_ptr<WriterSlot>& slot) -> std::shared_ptr<Socket> {
      // The reply socket takes the arrived address with the reply flag set, so what it sends goes
      // back as replies.
      return UnreliableSocket::create(weak, slot, reply, priority, label);
    };
  }
  auto socket = room->find_socket(SocketType::Unreliable, key, create);
  if (!socket) return;  // an answer to a socket that no longer exists
  // Without a downstream, the socket is still registered but the payload is discarded.
  if (room->downstream()) room->downstream()->emit_socket(std::move(socket), std::move(payload));
}

namespace {

asio::awaitable<void> read_socket_stream(std::weak_ptr<Room> room, std::shared_ptr<Socket> socket,
                                         std::unique_ptr<transport::UniStream> stream,
                                         protocol::StreamBuffer buffered) {
  SocketMessageAssembler assembler;
  auto deliver = [&](std::vector<std::uint8_t> message) {
    auto r = room.lock();
    if (r && r->downstream()) r->downstream()->emit_socket(socket, transport::Bytes(std::move(message)));
  };
  // Bytes read along with the hello are decoded first; a decoding error ends the stream.
  if (!assembler.drain(buffered, deliver)) co_return;
  for (;;) {
    // The stream is read in chunks of at most 256 KiB.
    auto chunk = co_await stream->read_chunk(256 * 1024);
    if (!chunk || !chunk.value()) co_return;  // the end, or a reset: a partial message is discarded
    const auto& b = *chunk.value();
    if (!assembler.feed(protocol::ByteView(b.data(), b.size()), deliver)) co_return;
  }
}

}  // namespace

namespace {

// A socket stream opens with its hello: the socket it belongs to is known only then.
asio::awaitable<void> open_socket_stream(std::weak_ptr<Room> weak, std::unique_ptr<transport::UniStream> stream) {
  auto read = co_await read_uni_hello(*stream);
  if (!read) co_return;
  auto room = weak.lock();
  if (!room) co_return;
  const auto& hello = read->hello.socket;
  const SocketAddress address = hello.address;
  if (address.remote_peer_id() == 0) co_return;
  std::function<std::shared_ptr<Socket>(const std::shared_ptr<WriterSlot>&)> create;
  if (!address.is_reply()) {
    // A reliable reply socket needs the pool to host its writer task; without the pool, the stream
    // is dropped.
    auto pool = room->pool().lock();
    if (!pool) co_return;
    // Captured by value: `create` outlives this block.
    create = [weak, reply = address.set_is_reply(true), priority = hello.priority, label = hello.label,
              pool = std::move(pool)](const std::shared_ptr<WriterSlot>& slot) -> std::shared_ptr<Socket> {
      return ReliableSocket::create(weak, slot, reply, priority, label, pool);
    };
  }
  auto socket = room->find_socket(SocketType::Reliable, socket_lookup_key(address), create);
  if (!socket) co_return;
  // The room is released so reading does not keep it alive. deliver locks the weak pointer for
  // each message.
  room.reset();
  co_await read_socket_stream(weak, std::move(socket), std::move(stream), std::move(read->buffered));
}

}  // namespace

void on_new_uni_stream(const std::weak_ptr<Room>& weak, transport::IncomingUniStream incoming) {
  auto room = weak.lock();
  if (!room) return;
  auto pool = room->pool().lock();
  if (!pool) return;
  // The hello is read on the pool's runtime, not inside this call.
  pool->spawn(open_socket_stream(weak, std::move(incoming.stream)));
}

}  // namespace velk::room
