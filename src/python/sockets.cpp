// Peer socket classes.
#include "python/bindings.hpp"
#include "python/common.hpp"

namespace velk::python {

namespace {
enum class SocketTypeValue : int { Reliable = 0, Unreliable = 1 };
}

void register_socket_type(py::module_& m) {
  define_enum<SocketTypeValue>(m, "VelkSocketType", {{"Reliable", 0}, {"Unreliable", 1}});
}

}  // namespace velk::python
