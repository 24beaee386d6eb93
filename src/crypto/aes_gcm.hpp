// AES-256-GCM with 12-byte nonces and 16-byte tags. The key schedule and the GHASH key are
// computed once when the key is made; each operation only sets the nonce.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "crypto/utils.hpp"

struct gcm_aes256_ctx;

namespace velk::crypto {

class AesGcm {
 public:
  explicit AesGcm(std::span<const uint8_t, kKeySize> key);
  ~AesGcm();
  AesGcm(AesGcm&&) noexcept;
  AesGcm& operator=(AesGcm&&) noexcept;
  AesGcm(const AesGcm&) = delete;
  AesGcm& operator=(const AesGcm&) = delete;

  // Encrypts n bytes from src to dst (equal or non-overlapping) and writes the tag.
  void encrypt(const Nonce& nonce, ByteView aad, const uint8_t* src, size_t n, uint8_t* dst,
               uint8_t* tag) noexcept;
  // Decrypts n bytes from src to dst (equal or non-overlapping); false when the tag does not
  // match, in which case dst is wiped.
  [[nodiscard]] bool decrypt(const Nonce& nonce, ByteView aad, const uint8_t* src, size_t n, uint8_t* dst,
                             const uint8_t* tag) noexcept;

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

}  // namespace velk::crypto
