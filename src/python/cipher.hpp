// VelkCipher's Python object, shared with join_room (rooms.cpp).
#pragma once

#include "crypto/cipher.hpp"

#include <memory>

namespace velk::python {

struct PyCipher {
  std::shared_ptr<crypto::Cipher> inner;
};

}  // namespace velk::python
