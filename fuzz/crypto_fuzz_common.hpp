// Shared set-up of the encryption fuzz targets: a fixed master key and a receiver that knows
// peer 7 under a fixed own key, so that inputs can reach the authenticated path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "crypto/crypto.hpp"

namespace crypto_fuzz {

using namespace velk::crypto;

inline constexpr uint32_t kPeer = 7;

inline MasterKeyRef fixed_master() {
  MasterKey::KeyBytes k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0xA0 + i);
  return MasterKey::from_bytes(k);
}

inline OwnKey fixed_own_key() {
  OwnKey::Material m{};
  for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(i * 5);
  return OwnKey::with_keying_material(*fixed_master(), m);
}

// A receiver that has read peer 7's encrypted user data.
inline Decryption keyed_receiver() {
  Encryption sender(fixed_own_key());
  Decryption d(fixed_master());
  if (!d.decrypt_user_data(kPeer, *sender.encrypt_user_data(Bytes{0xC0}))) std::abort();
  return d;
}

}  // namespace crypto_fuzz
