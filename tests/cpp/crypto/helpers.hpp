// Shared helpers of the encryption core tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/crypto.hpp"
#include "crypto/decryption.hpp"

namespace crypto_test {

using velk::crypto::Bytes;
using velk::crypto::ByteView;

inline Bytes from_hex(std::string_view hex) {
  Bytes out;
  out.reserve(hex.size() / 2);
  auto nibble = [](char c) -> uint8_t {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    return static_cast<uint8_t>(c - 'A' + 10);
  };
  // Characters are read in pairs, high nibble first, with lowercase and uppercase hex digits both
  // accepted; an odd trailing character is ignored.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  return out;
}

// Lowercase, two digits per byte, high nibble first, so from_hex(to_hex(b)) gives back b.
inline std::string to_hex(ByteView b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    s.push_back(digits[v >> 4]);
    s.push_back(digits[v & 15]);
  }
  return s;
}

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Byte i is i * 7 + seed (the generator script's pattern).
inline Bytes pattern(size_t n, unsigned seed) {
  Bytes b(n);
  // The cast keeps the low 8 bits, so with seed 0 byte 37 is 259 mod 256 = 3.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + seed);
  return b;
}

inline velk::crypto::MasterKeyRef fixed_master(uint8_t fill) {
  velk::crypto::MasterKey::KeyBytes k;
  // Bytes count up from fill, wrapping mod 256, so each fill value gives a distinct, repeatable
  // key.
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(fill + i);
  return velk::crypto::MasterKey::from_bytes(k);
}

inline velk::crypto::OwnKey::Material fixed_material(uint8_t fill) {
  velk::crypto::OwnKey::Material m;
  // Byte i is fill XOR (i * 13), truncated to 8 bits.
  for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(fill ^ (i * 13));
  return m;
}

template <class T>
std::string err_text(const velk::crypto::CryptoResult<T>& r) {
  // Yields "ok" on success, otherwise the library's message for the error, so a single EXPECT_EQ
  // can check either outcome.
  return r ? std::string("ok") : std::string(velk::crypto::error_message(r.error()));
}

// An audio datagram after its session prefix: type 1, peer id, positions, content map with payload.
inline Bytes audio_datagram(ByteView payload, uint32_t peer_id = 0x01020304) {
  // The peer id is written most significant byte first, and the payload length goes into the
  // single byte just before the payload, keeping only its low 8 bits.
  Bytes d{0x01, 0xCE, static_cast<uint8_t>(peer_id >> 24), static_cast<uint8_t>(peer_id >> 16),
          static_cast<uint8_t>(peer_id >> 8), static_cast<uint8_t>(peer_id), 0x92, 0x94, 0x01, 0x10, 0xD0, 0xE0,
          0x30, 0x90, 0x83, 0x01, 0xCE, 0, 0, 7, 8, 0x02, 0xCE, 0x11, 0x22, 0x33, 0x44, 0x04, 0xC4,
          static_cast<uint8_t>(payload.size())};
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

// Room callbacks that record the user data set and count resend requests.
class RecordingCallbacks : public velk::crypto::RoomCallbacks {
 public:
  // One entry per set_user_data call, in call order, each holding its own copy of the data.
  std::vector<std::pair<uint32_t, Bytes>> user_data;
  int resends = 0;
  // Always reports success, so only the effect under test can fail.
  velk::crypto::CryptoResult<void> set_user_data(uint32_t peer_id, ByteView data) override {
    user_data.emplace_back(peer_id, Bytes(data.begin(), data.end()));
    return {};
  }
  void resend_user_data() override { ++resends; }
};

}  // namespace crypto_test
