// Errors of the end-to-end encryption core.
#pragma once

#include <string_view>

#include "util/result.hpp"

namespace velk::crypto {

enum class CryptoError {
  InvalidFormat,
  UnexpectedEnd,
  RandomFailure,
  AuthenticationFailed,
  Replayed,
  UnencryptedInEncryptedRoom,
  EncryptedInUnencryptedRoom,
  MissingMasterKey,
  MissingPeerKey,
};

// The fixed message text of an error.
std::string_view error_message(CryptoError e) noexcept;

template <class T>
using CryptoResult = velk::Result<T, CryptoError>;

}  // namespace velk::crypto
