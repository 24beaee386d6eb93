// VelkConnectionPool, VelkRoom and VelkConnectionStats: the Python entry to
// the network side.
#include "protocol/datagram.hpp"
#include "python/bindings.hpp"
#include "python/cipher.hpp"
#include "python/common.hpp"
#include "python/rooms.hpp"
#include "room/crypto_filter.hpp"
#include "room/filter.hpp"
#include "room/gateway.hpp"
#include "room/pool.hpp"
#include "room/room.hpp"

#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <pybind11/stl.h>

#include <sys/utsname.h>

#include <mutex>

namespace velk::python {

namespace {

struct ConnectionStats {
  std::uint64_t udp_tx_datagrams = 0;
  std::uint64_t udp_tx_bytes = 0;
  float udp_tx_loss = 0;
  std::uint64_t udp_rx_datagrams = 0;
  std::uint64_t udp_rx_bytes = 0;
  std::uint64_t cwnd = 0;
  std::uint64_t congestion_events = 0;
  float rtt = 0;
  std::uint64_t datagrams_tx_dropped = 0;
  std::uint64_t datagrams_rx_dropped = 0;
  std::uint64_t path_changes = 0;
};

struct PyRoom {
  std::shared_ptr<room::Room> room;
  std::shared_ptr<JoinCell> join;
  std::shared_ptr<DatagramQueue> datagrams;
  std::shared_ptr<EventQueue> events;
  std::shared_ptr<SocketQueue> sockets = SocketQueue::create();
  std::shared_ptr<std::atomic<std::uint64_t>> unread_dropped;
  std::atomic<std::uint32_t> next_port{1};
  std::optional<std::string> gateway;
  bool cipher = false;
  // The cipher binding: the room's CipherState, its context and the registry key.
  std::shared_ptr<crypto::CipherState> cipher_state;
  std::shared_ptr<room::RoomCipherContext> cipher_context;
  std::uint64_t cipher_key = 0;

  ~PyRoom() {
    if (cipher_context) crypto::unregister_context(cipher_key);
    if (room) room->close();
  }
};

struct PyPool {
  std::mutex mu;
  std::shared_ptr<room::ConnectionPool> pool;

  // Takes the pool out of the handle; later calls find none.
  std::shared_ptr<room::ConnectionPool> take() {
    std::lock_guard lk(mu);
    return std::move(pool);
  }
  void shutdown() {
    if (auto p = take()) {
      py::gil_scoped_release nogil;
      p->shutdown();
      p.reset();
    }
  }
  // Dropping the last reference shuts the pool down like shutdown().
  ~PyPool() {
    if (!pool) return;
    if (Py_IsInitialized() && PyGILState_Check()) {
      shutdown();
    } else {
      take()->shutdown();
    }
  }
};

// [[peer id, mask], ...] in the dict's order.
nlohmann::json masks_to_json(const py::dict& masks) {
  nlohmann::json out = nlohmann::json::array();
  for (auto item : masks) {
    if (!PyLong_Check(item.first.ptr()) || !PyLong_Check(item.second.ptr()))
      throw py::type_error("channel masks map integer peer ids to integer masks");
    unsigned long long peer = PyLong_AsUnsignedLongLong(item.first.ptr());
    if (PyErr_Occurred()) throw py::error_already_set();
    if (peer > 0xFFFFFFFFull) {
      PyErr_SetString(PyExc_OverflowError, "peer id out of range for an unsigned 32-bit integer");
      throw py::error_already_set();
    }
    unsigned long long mask = PyLong_AsUnsignedLongLong(item.second.ptr());
    if (PyErr_Occurred()) throw py::error_already_set();
    out.push_back(nlohmann::json::array({static_cast<std::uint64_t>(peer), static_cast<std::uint64_t>(mask)}));
  }
  return out;
}

std::string platform_identifier() {
  struct utsname u;
  std::string machine = "x86_64";
  if (uname(&u) == 0) machine = u.machine;
  return "linux-" + machine;
}

py::object ready_future(py::object value) {
  auto loop = py::module_::import("asyncio").attr("get_running_loop")();
  auto fut = loop.attr("create_future")();
  fut.attr("set_result")(value);
  return fut;
}

std::shared_ptr<PyRoom> join_room(PyPool& self, const std::string& gateway, std::optional<std::string> token,
                                  std::optional<std::string> room_name, py::object user_data, py::object parameters,
                                  py::object channel_masks, py::object cipher, py::object authorization) {
  if (!parameters.is_none() && !py::isinstance<py::dict>(parameters))
    throw py::type_error("argument 'parameters': expected a dict");
  if (!channel_masks.is_none() && !py::isinstance<py::dict>(channel_masks))
    throw py::type_error("argument 'channel_masks': expected a dict");
  if (!cipher.is_none() && !py::isinstance<PyCipher>(cipher))
    throw py::type_error("argument 'cipher': expected a VelkCipher");

  std::shared_ptr<room::ConnectionPool> pool;
  {
    std::lock_guard lk(self.mu);
    pool = self.pool;
  }
  if (!pool) throw_velk("connection pool has been shut down");

  std::string text;
  if (!authorization.is_none()) {
    if (py::isinstance<py::str>(authorization)) {
      text = utf8(authorization);
    } else {
      text = to_json(authorization).dump();
    }
  } else {
    if (!token) throw_velk("join_room() needs either `token` or `authorization`");
    nlohmann::json o = nlohmann::json::object();
    o["token"] = *token;
    if (room_name) o["room_id"] = *room_name;
    if (!user_data.is_none()) o["user_data"] = to_json(user_data);
    if (!parameters.is_none()) o["parameters"] = to_json(parameters);
    if (!channel_masks.is_none()) o["channel_masks"] = masks_to_json(channel_masks.cast<py::dict>());
    try {
      text = o.dump();
    } catch (const std::exception& e) {
      throw_velk(std::string("invalid authorization: ") + e.what());
    }
  }
  auto hello = room::parse_authorization(text);
  if (!hello) throw_velk("invalid authorization: " + hello.error().text);
  hello.value().platform_identifiers.push_back("tavup-2.0.0");
  hello.value().platform_identifiers.push_back(platform_identifier());

  auto url = room::normalise_gateway_url(gateway);
  if (!url) throw_velk("invalid gateway URL: " + url.error());

  std::shared_ptr<crypto::Cipher> inner;
  if (!cipher.is_none()) inner = cipher.cast<PyCipher&>().inner;

  auto out = std::make_shared<PyRoom>();
  out->join = std::make_shared<JoinCell>();
  out->datagrams = DatagramQueue::create();
  out->events = EventQueue::create();
  out->gateway = url.value();
  std::shared_ptr<room::RpcFilter> filter = std::make_shared<room::NoFilter>();
  if (inner) {
    auto binding = inner->bind();
    if (!binding) throw_velk(std::string(binding.error().message()));
    out->cipher = true;
    out->cipher_key = binding.value().key;
    out->cipher_state = binding.value().state;
    filter = std::make_shared<room::CryptoRpcFilter>(out->cipher_state);
  }
  auto sink = std::make_shared<RoomSink>(out->join, out->datagrams, out->events, out->cipher_state);
  sink->set_socket_queue(out->sockets);
  out->unread_dropped = sink->unread_dropped();
  out->room = room::Room::create(pool, url.value(), std::move(hello.value()), std::move(filter),
                                 RoomSink::into_downstream(std::move(sink)), out->cipher_state);
  if (inner) {
    out->cipher_context = std::make_shared<room::RoomCipherContext>(
        out->room, [events = out->events](std::string text) { events->push(std::move(text)); });
    crypto::register_context(out->cipher_key, out->cipher_context);
  }
  return out;
}

void send_datagram(PyRoom& self, py::handle data) {
  if (!PyBytes_Check(data.ptr())) throw py::type_error("argument 'data': expected bytes");
  char* p = nullptr;
  Py_ssize_t n = 0;
  PyBytes_AsStringAndSize(data.ptr(), &p, &n);
  // Without a cipher an empty payload would be an empty DATAGRAM frame, which QUIC cannot carry.
  if (n == 0 && !self.cipher_state) throw py::value_error("argument 'data': a datagram cannot be empty");
  const protocol::ByteView view(reinterpret_cast<const std::uint8_t*>(p), static_cast<std::size_t>(n));
  std::optional<room::DatagramError> error;
  {
    // `data` stays referenced by the caller, and bytes objects do not change.
    py::gil_scoped_release nogil;
    if (auto sent = self.room->send_datagram(view); !sent) error = std::move(sent.error());
  }
  if (!error) return;
  if (error->kind == room::DatagramError::CipherUnusable) throw std::runtime_error(error->text);
  throw_velk(error->text);
}

py::object joined(PyRoom& self) {
  auto join = self.join;
  return make_awaitable([join]() -> asio::awaitable<Delivery> {
    for (;;) {
      auto wake = join->subscribe();
      auto snap = join->read();
      if (snap.value.kind == JoinResult::Joined) {
        auto v = snap.value;
        co_return Delivery{[v]() -> py::object { return py::make_tuple(v.own_peer_id, v.room_id, v.customer); }, {}};
      }
      if (snap.value.kind == JoinResult::Closed) throw VelkErrorException("failed to join room: " + snap.value.message);
      if (snap.writer_gone) throw VelkErrorException("room has been closed");
      co_await wake->async_pop(asio::use_awaitable);
    }
  });
}

py::object dump(PyRoom& self) {
  nlohmann::json hello;
  try {
    hello = self.room->with_hello([](protocol::api::HelloRoom& h) { return h.to_json(); });
    hello.dump();
  } catch (const std::exception& e) {
    throw_velk(std::string("invalid rpc format: ") + e.what());
  }
  if (hello.is_object() && hello.contains("token")) hello["token"] = "<redacted>";
  py::dict d;
  d["cipher"] = py::bool_(self.cipher);
  d["gateway"] = self.gateway ? py::object(py::str(*self.gateway)) : py::none();
  d["hello"] = from_json(hello);
  d["id"] = py::int_(self.room->id());
  d["is_closed"] = py::bool_(self.room->is_closed());
  auto snap = self.join->read();
  switch (snap.value.kind) {
    case JoinResult::Joining: d["join"] = py::str("pending"); break;
    case JoinResult::Joined: d["join"] = py::str("joined"); break;
    case JoinResult::Closed: d["join"] = py_text("failed: " + snap.value.message); break;
  }
  auto own = self.room->own_peer_id();
  d["own_peer_id"] = own ? py::object(py::int_(*own)) : py::none();
  auto addr = self.room->server_address();
  d["server_address"] = addr ? py::object(py::str(*addr)) : py::none();
  py::dict dropped;
  dropped["refused"] = py::int_(self.room->refused_datagrams());
  dropped["undecodable"] = py::int_(self.room->dropped_datagrams());
  dropped["unread"] = py::int_(self.unread_dropped->load(std::memory_order_relaxed));
  d["dropped_datagrams"] = dropped;
  d["dropped_events"] = py::int_(self.room->dropped_events());
  return d;
}

py::object stats(PyRoom& self) {
  auto w = self.room->session_writer();
  if (!w) return py::none();
  auto s = w->connection_stats();
  ConnectionStats out;
  out.udp_tx_datagrams = s.udp_tx_datagrams;
  out.udp_tx_bytes = s.udp_tx_bytes;
  out.udp_tx_loss = s.sent_packets == 0 ? 0.0f
                                        : 100.0f * static_cast<float>(s.lost_packets) / static_cast<float>(s.sent_packets);
  out.udp_rx_datagrams = s.udp_rx_datagrams;
  out.udp_rx_bytes = s.udp_rx_bytes;
  out.cwnd = s.cwnd;
  out.congestion_events = s.congestion_events;
  out.datagrams_tx_dropped = s.datagrams_tx_dropped;
  out.datagrams_rx_dropped = s.datagrams_rx_dropped;
  out.path_changes = s.path_changes;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(s.rtt);
  const auto nanos = s.rtt - secs;
  out.rtt = (static_cast<float>(secs.count()) + static_cast<float>(nanos.count()) / 1e9f) * 1000.0f;
  return py::cast(out);
}

}  // namespace

void register_connection_pool(py::module_& m) {
  py::class_<PyPool, std::shared_ptr<PyPool>>(m, "VelkConnectionPool")
      .def(py::init([] {
        auto p = std::make_shared<PyPool>();
        auto pool = room::ConnectionPool::create();
        if (!pool) throw_velk(std::string("failed to start connection pool: ") + pool.error().what());
        p->pool = std::move(pool.value());
        return p;
      }))
      .def("join_room", &join_room, py::arg("gateway"), py::arg("token") = py::none(), py::arg("room_name") = py::none(),
           py::arg("user_data") = py::none(), py::arg("parameters") = py::none(), py::arg("channel_masks") = py::none(),
           py::arg("cipher") = py::none(), py::arg("authorization") = py::none())
      .def("shutdown", [](PyPool& p) { p.shutdown(); })
      .def("__aenter__", [](py::object self) { return ready_future(self); })
      // The shutdown runs on the bridge's executor: the loop goes on while it
      // waits (at most about 2 x ConnectionPool::kShutdownGrace).
      .def("__aexit__", [](PyPool& p, py::object, py::object, py::object) {
        auto pool = p.take();
        if (!pool) return ready_future(py::bool_(false));
        return make_awaitable([pool = std::move(pool)]() mutable -> asio::awaitable<Delivery> {
          pool->shutdown();
          pool.reset();
          co_return Delivery{[]() -> py::object { return py::bool_(false); }, {}};
        });
      }, py::arg("_exc_type"), py::arg("_exc_val"), py::arg("_exc_tb"));
}

void register_room(py::module_& m) {
  py::class_<PyRoom, std::shared_ptr<PyRoom>>(m, "VelkRoom")
      .def_property_readonly("id", [](PyRoom& r) { return r.room->id(); })
      .def_property_readonly("name",
                             [](PyRoom& r) -> py::object {
                               auto n = r.room->with_hello([](protocol::api::HelloRoom& h) { return h.room_id; });
                               return n ? py::object(py::str(*n)) : py::none();
                             })
      .def_property_readonly("customer",
                             [](PyRoom& r) -> py::object {
                               auto s = r.join->read();
                               return s.value.kind == JoinResult::Joined ? py::object(py::str(s.value.customer)) : py::none();
                             })
      .def_property_readonly("own_peer_id",
                             [](PyRoom& r) -> py::object {
                               auto id = r.room->own_peer_id();
                               return id ? py::object(py::int_(*id)) : py::none();
                             })
      .def_property_readonly("stats", &stats)
      .def("joined", &joined)
      .def("send_datagram", &send_datagram, py::arg("data"))
      .def("send_rpc",
           [](PyRoom& r, py::handle rpc) {
             std::string text;
             try {
               text = to_json(rpc).dump();
             } catch (const nlohmann::json::exception& e) {
               throw_velk(std::string("invalid rpc format: ") + e.what());
             }
             // Checked here, so that a malformed command fails at the call and never reaches the session.
             if (auto call = protocol::api::Call::from_json_text(text); !call)
               throw_velk("invalid rpc format: " + call.error().message);
             r.room->send_rpc(std::move(text));
           },
           py::arg("rpc"))
      .def("set_channel_masks",
           [](PyRoom& r, py::handle masks, bool reset) {
             if (!py::isinstance<py::dict>(masks)) throw py::type_error("argument 'masks': expected a dict");
             nlohmann::json call = {{"SetChannelMasks", {{"masks", masks_to_json(py::reinterpret_borrow<py::dict>(masks))}, {"reset", reset}}}};
             r.room->send_rpc(call.dump());
           },
           py::arg("masks"), py::arg("reset") = true)
      .def("close", [](PyRoom& r) { r.room->close(); })
      .def("datagrams", [](PyRoom& r) { return DatagramStream{r.datagrams}; })
      .def("rpcs", [](PyRoom& r) { return RpcStream{r.events}; })
      .def("create_socket",
           [](PyRoom& r, py::handle peer, py::handle kind, py::handle priority, py::handle label) {
             return create_socket(r.room, r.next_port, peer, kind, priority, label);
           },
           py::arg("remote_peer_id"), py::arg_v("kind", py::none(), "..."), py::arg_v("priority", py::int_(0), "0"),
           py::arg_v("label", py::int_(0), "0"))
      .def("sockets", [](PyRoom& r) { return socket_stream(r.sockets); })
      .def("dump", &dump)
      .def("__enter__", [](PyRoom&) { return py::none(); })
      .def("__exit__", [](PyRoom& r, py::object, py::object, py::object) { r.room->close(); })
#ifdef VELK_TEST_HOOKS
      .def_property_readonly("_dropped_datagrams", [](PyRoom& r) { return r.room->dropped_datagrams(); })
#endif
      ;
}

void register_connection_stats(py::module_& m) {
  py::class_<ConnectionStats>(m, "VelkConnectionStats")
      .def_readonly("udp_tx_datagrams", &ConnectionStats::udp_tx_datagrams)
      .def_readonly("udp_tx_bytes", &ConnectionStats::udp_tx_bytes)
      .def_readonly("udp_tx_loss", &ConnectionStats::udp_tx_loss)
      .def_readonly("udp_rx_datagrams", &ConnectionStats::udp_rx_datagrams)
      .def_readonly("udp_rx_bytes", &ConnectionStats::udp_rx_bytes)
      .def_readonly("cwnd", &ConnectionStats::cwnd)
      .def_readonly("congestion_events", &ConnectionStats::congestion_events)
      .def_readonly("rtt", &ConnectionStats::rtt)
      .def_readonly("datagrams_tx_dropped", &ConnectionStats::datagrams_tx_dropped)
      .def_readonly("datagrams_rx_dropped", &ConnectionStats::datagrams_rx_dropped)
      .def_readonly("path_changes", &ConnectionStats::path_changes);
}

}  // namespace velk::python
