// Room events into Python: the RoomSink, VelkDatagram, VelkDatagramStream and
// VelkRpcStream.
#include "python/bindings.hpp"
#include "python/common.hpp"
#include "python/rooms.hpp"
#include "room/room.hpp"

#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velk::python {

// ---- JoinCell ------------------------------------------------------------------

void JoinCell::wake_all(std::unique_lock<std::mutex>& lk) {
  auto waiters = std::move(waiters_);
  waiters_.clear();
  lk.unlock();
  for (auto& w : waiters)
    if (auto q = w.lock()) q->push(1);
}

void JoinCell::publish(JoinResult v) {
  std::unique_lock lk(mu_);
  value_ = std::move(v);
  wake_all(lk);
}

void JoinCell::writer_dropped() {
  std::unique_lock lk(mu_);
  writer_gone_ = true;
  wake_all(lk);
}

JoinCell::Snapshot JoinCell::read() const {
  std::lock_guard lk(mu_);
  return {value_, writer_gone_};
}

std::shared_ptr<JoinCell::Wake> JoinCell::subscribe() {
  auto q = Wake::create();
  std::lock_guard lk(mu_);
  std::erase_if(waiters_, [](const std::weak_ptr<Wake>& w) { return w.expired(); });
  waiters_.push_back(q);
  return q;
}

// ---- RoomSink ------------------------------------------------------------------

RoomSink::~RoomSink() {
  join_->writer_dropped();
  datagrams_->close();
  events_->close();
  if (sockets_) sockets_->close();
}

room::Downstream RoomSink::into_downstream(std::shared_ptr<RoomSink> sink) {
  return room::Downstream([sink = std::move(sink)](room::DownstreamMessage m) { sink->handle(std::move(m)); });
}

void RoomSink::handle(room::DownstreamMessage message) {
  if (auto* rpc = std::get_if<room::RpcMessage>(&message)) {
    // Read as a whole only when it can be the join answer (a room message may be megabytes).
    auto j = rpc->text.find("\"Joined\"") == std::string::npos ? nlohmann::json()
                                                                  : nlohmann::json::parse(rpc->text, nullptr, false);
    // The first member in ascending key order (objects are kept sorted).
    if (j.is_object() && !j.empty() && j.begin().key() == "Joined" && j.begin()->is_object()) {
      const auto& f = *j.begin();
      auto own = f.find("own_peer_id");
      auto rid = f.find("room_id");
      auto cus = f.find("customer");
      if (own != f.end() && own->is_number_unsigned() && rid != f.end() && rid->is_string() && cus != f.end() &&
          cus->is_string()) {
        JoinResult r;
        r.kind = JoinResult::Joined;
        r.own_peer_id = static_cast<std::uint32_t>(own->get<std::uint64_t>());
        r.room_id = rid->get<std::string>();
        r.customer = cus->get<std::string>();
        join_->publish(std::move(r));
      }
    }
    notify_cipher(rpc->text);
    events_->push(std::move(rpc->text));
    return;
  }
  if (auto* media = std::get_if<room::MediaMessage>(&message)) {
    // (Decrypted by the room already when it has a cipher.)
    const auto dropped = datagrams_->push_dropping_oldest(
        DatagramItem{media->room ? media->room->id() : 0, media->peer_id, media->ssrc_id, media->channel_mask.bits,
                     std::move(media->bytes)},
        kMaxWaitingDatagrams);
    if (dropped) unread_dropped_->fetch_add(dropped, std::memory_order_relaxed);
    return;
  }
  if (auto* status = std::get_if<room::StatusMessage>(&message)) {
    if (status->status == room::RoomStatus::Closed) {
      JoinResult r;
      r.kind = JoinResult::Closed;
      r.message = status->message.empty() ? "room closed" : status->message;
      join_->publish(std::move(r));
    } else if (status->status == room::RoomStatus::Joining) {
      join_->publish(JoinResult{});
    }
    nlohmann::json m = status->message;
    auto text = fmt::format(R"({{"RoomStatusChanged":{{"message":{},"status":"{}"}}}})",
                            m.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                            room::room_status_name(status->status));
    notify_cipher(text);
    events_->push(std::move(text));
    if (status->status == room::RoomStatus::Closed) {
      // The room's last word: its streams end once the application has read what they hold.
      events_->close();
      datagrams_->close();
      if (sockets_) sockets_->close();
    }
    return;
  }
  if (auto* socket = std::get_if<room::SocketMessage>(&message)) {
    if (sockets_) sockets_->push(SocketItem{std::move(socket->socket), std::move(socket->bytes)});
  }
}

void RoomSink::notify_cipher(const std::string& text) {
  if (!cipher_) return;
  try {
    (void)cipher_->with([&](crypto::CipherImpl& impl) { impl.on_event(text); });
  } catch (...) {
  }
}

// ---- Python classes -------------------------------------------------------------

namespace {

py::object datagram_anext(const std::shared_ptr<DatagramQueue>& q) {
  return queue_anext(q, [](const DatagramItem& item) { return py::cast(item); });
}

py::object rpc_anext(const std::shared_ptr<EventQueue>& q) {
  return queue_anext(q, [](const std::string& text) -> py::object {
    try {
      return from_json_text(text);
    } catch (const JsonTextError& e) {
      throw_velk(std::string(e.parse ? "invalid rpc format: " : "failed to pythonize rpc: ") + e.what());
    }
  });
}

}  // namespace

void register_datagram(py::module_& m) {
  py::class_<DatagramItem>(m, "VelkDatagram")
      .def_property_readonly("room_ref", [](const DatagramItem& d) { return d.room_ref; })
      .def_property_readonly("peer_id", [](const DatagramItem& d) { return d.peer_id; })
      .def_property_readonly("ssrc_id", [](const DatagramItem& d) { return d.ssrc_id; })
      .def_property_readonly("channel_mask", [](const DatagramItem& d) { return d.channel_mask; })
      .def_property_readonly("data",
                             [](const DatagramItem& d) {
                               return py::bytes(reinterpret_cast<const char*>(d.data.data()), d.data.size());
                             })
      .def("__repr__", [](const DatagramItem& d) {
        return fmt::format("VelkDatagram(peer_id={}, ssrc_id={}, channel_mask={:#x}, len={})", d.peer_id, d.ssrc_id,
                           d.channel_mask, d.data.size());
      });
}

void register_datagram_stream(py::module_& m) {
  py::class_<DatagramStream>(m, "VelkDatagramStream")
      .def("__aiter__", [](py::object self) { return self; })
      .def("__anext__", [](DatagramStream& s) { return datagram_anext(s.queue); });
}

void register_rpc_stream(py::module_& m) {
  py::class_<RpcStream>(m, "VelkRpcStream")
      .def("__aiter__", [](py::object self) { return self; })
      .def("__anext__", [](RpcStream& s) { return rpc_anext(s.queue); });
}

}  // namespace velk::python
