#include "crypto/error.hpp"

namespace velk::crypto {

std::string_view error_message(CryptoError e) noexcept {
  switch (e) {
    case CryptoError::InvalidFormat: return "invalid format";
    case CryptoError::UnexpectedEnd: return "unexpected end of data";
    case CryptoError::RandomFailure: return "failed to get randomized value";
    case CryptoError::AuthenticationFailed: return "data authentication failed";
    case CryptoError::Replayed: return "data has been replayed, or is outside of the replay window";
    case CryptoError::UnencryptedInEncryptedRoom: return "received unecrypted data in an encrypted room";
    case CryptoError::EncryptedInUnencryptedRoom: return "received encrypted data in an unencrypted room";
    case CryptoError::MissingMasterKey: return "missing master key to decrypt data";
    case CryptoError::MissingPeerKey: return "missing peer key to decrypt data";
  }
  return "invalid format";
}

}  // namespace velk::crypto
