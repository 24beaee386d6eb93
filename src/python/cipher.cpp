// VelkCipher and VelkCryptoPeerStatus: end-to-end encryption of a room with a password.
#include "python/cipher.hpp"
#include "python/bindings.hpp"
#include "python/common.hpp"

#include <optional>

namespace velk::python {

namespace {

// None: no password; str: its UTF-8 bytes; otherwise any byte sequence (bytes, bytearray,
// a sequence of integers 0 to 255).
std::optional<crypto::Bytes> parse_password(py::handle password) {
  if (password.is_none()) return std::nullopt;
  if (PyUnicode_Check(password.ptr())) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(password.ptr(), &n);
    if (!p) throw py::error_already_set();
    return crypto::Bytes(p, p + n);
  }
  if (PyBytes_Check(password.ptr())) {
    auto s = py::reinterpret_borrow<py::bytes>(password).cast<std::string_view>();
    return crypto::Bytes(s.begin(), s.end());
  }
  if (PyByteArray_Check(password.ptr())) {
    auto* p = PyByteArray_AsString(password.ptr());
    return crypto::Bytes(p, p + PyByteArray_Size(password.ptr()));
  }
  if (PySequence_Check(password.ptr())) {
    auto seq = py::reinterpret_borrow<py::sequence>(password);
    crypto::Bytes out;
    out.reserve(seq.size());
    for (auto item : seq) {
      if (!PyLong_Check(item.ptr())) throw py::type_error("password must be str or bytes");
      int overflow = 0;
      long v = PyLong_AsLongAndOverflow(item.ptr(), &overflow);
      if (overflow != 0 || v < 0 || v > 255) throw py::type_error("password must be str or bytes");
      out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
  }
  throw py::type_error("password must be str or bytes");
}

std::uint32_t peer_id_arg(py::handle obj) {
  if (!PyLong_Check(obj.ptr())) throw py::type_error("argument 'peer_id': expected an integer");
  unsigned long long v = PyLong_AsUnsignedLongLong(obj.ptr());
  if (PyErr_Occurred()) throw py::error_already_set();
  if (v > 0xFFFFFFFFull) {
    PyErr_SetString(PyExc_OverflowError, "peer id out of range for an unsigned 32-bit integer");
    throw py::error_already_set();
  }
  return static_cast<std::uint32_t>(v);
}

[[noreturn]] void unusable() { throw std::runtime_error("cipher state is unusable after an earlier failure"); }

}  // namespace

void register_cipher(py::module_& m) {
  // The docstrings carry the signature lines themselves.
  py::options options;
  options.disable_function_signatures();

  py::class_<PyCipher>(m, "VelkCipher",
                       "End-to-end encryption of one room's voice, messages and user data with a password "
                       "shared by its peers. Pass it to join_room(cipher=...); a cipher serves one room for "
                       "its whole life.")
      .def(py::init([](py::handle password) {
             auto parsed = parse_password(password);
             // The master key derivation runs here, on the calling thread, without holding the
             // interpreter lock (other Python threads go on meanwhile).
             py::gil_scoped_release nogil;
             return PyCipher{std::make_shared<crypto::Cipher>(std::move(parsed))};
           }),
           py::arg("password") = py::none(),
           "__init__($self, /, password=None)\n--\n\n"
           "Creates a cipher; with a password the key is derived before returning, without one "
           "encryption stays off until set_password.")
      .def(
          "set_password",
          [](PyCipher& self, py::handle password) {
            auto parsed = parse_password(password);
            std::optional<crypto::CryptoError> failed;
            bool state_unusable = false;
            {
              py::gil_scoped_release nogil;
              try {
                failed = self.inner->set_password(std::move(parsed));
              } catch (const crypto::CipherStateUnusable&) {
                state_unusable = true;
              }
            }
            if (state_unusable) unusable();
            if (failed) throw_velk(std::string(crypto::error_message(*failed)));
          },
          py::arg("password"),
          "set_password($self, password)\n--\n\n"
          "Replaces the password (None turns encryption off); a bound room re-sends its user data "
          "under the new key.")
      .def(
          "peer_status",
          [](PyCipher& self, py::handle peer_id) {
            const auto id = peer_id_arg(peer_id);
            crypto::PeerStatus status{};
            auto inner = self.inner;
            try {
              // Another thread may hold the cipher while it derives a key (a password change):
              // wait without the interpreter lock.
              py::gil_scoped_release nogil;
              status = inner->peer_status(id);
            } catch (const crypto::CipherStateUnusable&) {
              unusable();
            }
            return enum_to_py(status);
          },
          py::arg("peer_id"),
          "peer_status($self, peer_id)\n--\n\n"
          "The encryption status of a peer (VelkCryptoPeerStatus); Unknown while the cipher is not bound.");
}

void register_crypto_peer_status(py::module_& m) {
  define_enum<crypto::PeerStatus>(m, "VelkCryptoPeerStatus",
                                  {{"Unknown", 0}, {"Encrypted", 2}, {"Unencrypted", 1}, {"PasswordMismatch", -1}});
  py::setattr(m.attr("VelkCryptoPeerStatus"), "__doc__",
              py::str("Encryption status of a peer in an encrypted room.\n\n"
                      "Unknown (0): Encryption status not yet determined\n"
                      "Encrypted (2): Peer is using the same password (secure)\n"
                      "Unencrypted (1): Peer is not using encryption\n"
                      "PasswordMismatch (-1): Peer is using a different password"));
}

}  // namespace velk::python
