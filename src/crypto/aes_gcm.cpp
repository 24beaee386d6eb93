/*
 * Holds a nettle AES-256 GCM context on the heap behind Ctx. It is keyed once in the constructor
 * and wiped on destruction and on move assignment. Each call sets the nonce, feeds the associated
 * data, processes the bytes and then takes the tag, the order GCM needs.
 */
#include "crypto/aes_gcm.hpp"

#include <nettle/gcm.h>
#include <nettle/memops.h>

namespace velk::crypto {

struct AesGcm::Ctx {
  gcm_aes256_ctx gcm;
};

AesGcm::AesGcm(std::span<const uint8_t, kKeySize> key) : ctx_(std::make_unique<Ctx>()) {
  gcm_aes256_set_key(&ctx_->gcm, key.data());
}

AesGcm::~AesGcm() {
  if (ctx_) secure_wipe(ctx_.get(), sizeof(Ctx));
}

AesGcm::AesGcm(AesGcm&&) noexcept = default;

AesGcm& AesGcm::operator=(AesGcm&& other) noexcept {
  if (this != &other) {
    if (ctx_) secure_wipe(ctx_.get(), sizeof(Ctx));
    ctx_ = std::move(other.ctx_);
  }
  return *this;
}

void AesGcm::encrypt(const Nonce& nonce, ByteView aad, const uint8_t* src, size_t n, uint8_t* dst,
                     uint8_t* tag) noexcept {
  gcm_aes256_set_iv(&ctx_->gcm, nonce.size(), nonce.data());
  gcm_aes256_update(&ctx_->gcm, aad.size(), aad.data());
  gcm_aes256_encrypt(&ctx_->gcm, n, dst, src);
  gcm_aes256_digest(&ctx_->gcm, kTagSize, tag);
}

bool AesGcm::decrypt(const Nonce& nonce, ByteView aad, const uint8_t* src, size_t n, uint8_t* dst,
                     const uint8_t* tag) noexcept {
  uint8_t computed[kTagSize];
  gcm_aes256_set_iv(&ctx_->gcm, nonce.size(), nonce.data());
  gcm_aes256_update(&ctx_->gcm, aad.size(), aad.data());
  gcm_aes256_decrypt(&ctx_->gcm, n, dst, src);
  gcm_aes256_digest(&ctx_->gcm, kTagSize, computed);
  // The tags are compared in constant time. On a mismatch, the plaintext already written to dst is
  // wiped, so no unauthenticated bytes are left.
  if (!memeql_sec(computed, tag, kTagSize)) {
    secure_wipe(dst, n);
    return false;
  }
  return true;
}

}  // namespace velk::crypto
