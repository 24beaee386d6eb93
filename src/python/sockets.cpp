// Peer socket classes: VelkSocket, VelkSocketInfo, VelkSocketMessage,
// VelkSocketStream and VelkSocketType, and VelkRoom.create_socket.
#include "python/bindings.hpp"
#include "python/common.hpp"
#include "python/rooms.hpp"
#include "room/room.hpp"
#include "room/sockets.hpp"

#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <climits>

namespace velk::python {

namespace {

// Python handle of one socket; every copy shares the same room::Socket, so the `socket` of a
// received VelkSocketMessage acts on the very socket that received it.
struct PySocket {
  std::shared_ptr<room::Socket> socket;
};

// Holds the socket information by value, taken when `info` is read, so its fields (such as
// unsent_bytes) keep the values of that moment.
struct PySocketInfo {
  room::SocketInformation info;
};

// Async iterator over a room's socket queue; made only by socket_stream.
struct SocketStream {
  std::shared_ptr<SocketQueue> queue;
};

// An integer argument in [lo, hi]: TypeError for a non-integer, OverflowError
// outside the range, both naming the argument.
long long int_argument(py::handle v, const char* name, long long lo, long long hi) {
  // Python's bool is a subclass of int, so True and False are refused here explicitly instead of
  // passing as 1 and 0.
  if (!PyLong_Check(v.ptr()) || PyBool_Check(v.ptr()))
    throw py::type_error(fmt::format("argument '{}': expected an integer, got {}", name, Py_TYPE(v.ptr())->tp_name));
  int overflow = 0;
  // Instead of raising, this sets overflow to 1 or -1 when the value does not fit a long long, so
  // huge integers also end as the OverflowError below.
  long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  // -1 is also a valid value; it means failure only when a Python error is pending, which is then
  // rethrown unchanged.
  if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
  // Example: remote_peer_id 2**32 fits a long long but exceeds hi 0xFFFFFFFF, and -1 is below lo
  // 0; both raise OverflowError naming the argument.
  if (overflow != 0 || x < lo || x > hi) {
    PyErr_SetString(PyExc_OverflowError, fmt::format("argument '{}': out of range", name).c_str());
    throw py::error_already_set();
  }
  return x;
}

}  // namespace

py::object create_socket(const std::shared_ptr<room::Room>& room, std::atomic<std::uint32_t>& next_port,
                         py::handle remote_peer_id, py::handle kind, py::handle priority, py::handle label) {
  // The range is checked in full before the cast, so the narrowing casts here and below cannot
  // wrap.
  const auto peer = static_cast<protocol::PeerId>(int_argument(remote_peer_id, "remote_peer_id", 0, 0xFFFFFFFFll));
  room::SocketType type = room::SocketType::Reliable;
  // A kind of None keeps the Reliable default.
  if (!kind.is_none()) type = enum_from_py<room::SocketType>(kind, "kind");
  const auto prio = static_cast<std::int32_t>(int_argument(priority, "priority", INT32_MIN, INT32_MAX));
  const auto lab = static_cast<std::int32_t>(int_argument(label, "label", INT32_MIN, INT32_MAX));
  // A socket datagram header carries only non-negative priorities and labels.
  if (type == room::SocketType::Unreliable) {
    if (prio < 0) throw py::value_error("argument 'priority': an unreliable socket's priority cannot be negative");
    if (lab < 0) throw py::value_error("argument 'label': an unreliable socket's label cannot be negative");
  }
  // The port is reserved before the room is asked, so a failed creation still uses it up; once the
  // counter passes kMaxPort, every later call on this room raises.
  const std::uint32_t port = next_port.fetch_add(1, std::memory_order_relaxed);
  if (port > protocol::SocketAddress::kMaxPort) throw_velk("no socket ports left on this room");
  std::shared_ptr<room::Socket> socket;
  {
    // The GIL is released around the room call, which is given only C++ values, so other Python
    // threads run while the socket is created.
    py::gil_scoped_release nogil;
    socket = type == room::SocketType::Reliable ? room->create_reliable_socket(peer, port, prio, lab)
                                                : room->create_unreliable_socket(peer, port, prio, lab);
  }
  // A null socket is the room's refusal and is reported as not connected.
  if (!socket) throw_velk("failed to create socket; the room is not connected");
  return py::cast(PySocket{std::move(socket)});
}

// The stream shares the given queue through the shared_ptr; it does not copy its items.
py::object socket_stream(const std::shared_ptr<SocketQueue>& queue) { return py::cast(SocketStream{queue}); }

namespace {

py::object socket_anext(const std::shared_ptr<SocketQueue>& q) {
  // Each item is turned into a VelkSocketMessage through the SocketItem class registered in
  // register_socket_message.
  return queue_anext(q, [](const SocketItem& item) { return py::cast(item); });
}

}  // namespace

void register_socket(py::module_& m) {
  py::class_<PySocket>(m, "VelkSocket")
      .def_property_readonly("id", [](const PySocket& s) { return s.socket->id(); })
      .def_property_readonly("remote_peer_id", [](const PySocket& s) { return s.socket->remote_peer_id(); })
      .def_property_readonly("info", [](const PySocket& s) { return PySocketInfo{s.socket->information()}; })
      .def(
          "send",
          [](const PySocket& s, py::handle data) {
            // Only bytes objects and their subclasses are accepted; bytearray or memoryview raise
            // TypeError.
            if (!PyBytes_Check(data.ptr()))
              throw py::type_error(
                  fmt::format("argument 'data': expected bytes, got {}", Py_TYPE(data.ptr())->tp_name));
            char* p = nullptr;
            Py_ssize_t n = 0;
            // p points into the Python object's own buffer, which is why the copy below is made
            // before the GIL is released.
            PyBytes_AsStringAndSize(data.ptr(), &p, &n);
            Result<void, room::SocketError> sent;
            // An oversized message for a reliable socket is refused without copying it; unreliable
            // sockets always go on to send.
            if (static_cast<std::size_t>(n) > room::kMaxReliableMessage && s.socket->kind() == room::SocketType::Reliable) {
              sent = Err(room::SocketError::too_large(room::kMaxReliableMessage));  // no copy of what is refused
            } else {
              auto bytes = transport::Bytes::copy(p, static_cast<std::size_t>(n));
              py::gil_scoped_release nogil;
              sent = s.socket->send(std::move(bytes));
            }
            // A failed send raises through throw_velk with the socket error's text.
            if (!sent) throw_velk(sent.error().text());
          },
          py::arg("data"))
      .def("close",
           [](const PySocket& s) {
             // Closing also runs with the GIL released.
             py::gil_scoped_release nogil;
             s.socket->close();
           })
      .def("__repr__", [](const PySocket& s) {
        // kind is printed as its integer, 0 for Reliable and 1 for Unreliable, as VelkSocketType
        // defines them.
        const auto info = s.socket->information();
        return fmt::format("VelkSocket(id={}, remote_peer_id={}, kind={}, inbound={})", s.socket->id(),
                           info.remote_peer_id, static_cast<int>(info.kind), info.inbound ? "true" : "false");
      });
}

void register_socket_info(py::module_& m) {
  py::class_<PySocketInfo>(m, "VelkSocketInfo")
      .def_property_readonly("kind", [](const PySocketInfo& i) { return enum_to_py(i.info.kind); })
      .def_property_readonly("is_inbound", [](const PySocketInfo& i) { return i.info.inbound; })
      .def_property_readonly("remote_peer_id", [](const PySocketInfo& i) { return i.info.remote_peer_id; })
      .def_property_readonly("priority", [](const PySocketInfo& i) { return i.info.priority; })
      .def_property_readonly("label", [](const PySocketInfo& i) { return i.info.label; })
      .def_property_readonly("unsent_bytes", [](const PySocketInfo& i) { return static_cast<std::size_t>(i.info.unsent_bytes); });
}

void register_socket_message(py::module_& m) {
  py::class_<SocketItem>(m, "VelkSocketMessage")
      .def_property_readonly("socket", [](const SocketItem& s) { return PySocket{s.socket}; })
      .def_property_readonly("data",
                             [](const SocketItem& s) {
                               // Each read of `data` builds a new Python bytes object from the
                               // received bytes.
                               return py::bytes(reinterpret_cast<const char*>(s.data.data()), s.data.size());
                             })
      .def("__repr__", [](const SocketItem& s) {
        // A message without a socket prints 0 for both the socket id and the peer id.
        return fmt::format("VelkSocketMessage(socket_id={}, peer_id={}, len={})", s.socket ? s.socket->id() : 0,
                           s.socket ? s.socket->remote_peer_id() : 0, s.data.size());
      });
}

void register_socket_stream(py::module_& m) {
  py::class_<SocketStream>(m, "VelkSocketStream")
      .def("__aiter__", [](py::object self) { return self; })
      .def("__anext__", [](SocketStream& s) { return socket_anext(s.queue); });
}

void register_socket_type(py::module_& m) {
  define_enum<room::SocketType>(m, "VelkSocketType", {{"Reliable", 0}, {"Unreliable", 1}});
}

}  // namespace velk::python
