#include "crypto/keys.hpp"

#include <cstring>

#include <nettle/memops.h>
#include <nettle/pbkdf2.h>

namespace velk::crypto {

// ---- MasterKey ---------------------------------------------------------------------

MasterKeyRef MasterKey::generate(ByteView password) {
  KeyBytes out;
  pbkdf2_hmac_sha256(password.size(), password.data(), kMasterKeyIterations, kPasswordSalt.size(),
                     reinterpret_cast<const uint8_t*>(kPasswordSalt.data()), out.size(), out.data());
  auto key = std::make_shared<const MasterKey>(out);
  secure_wipe(out.data(), out.size());
  return key;
}

MasterKeyRef MasterKey::generate(std::string_view password) {
  return generate(ByteView(reinterpret_cast<const uint8_t*>(password.data()), password.size()));
}

MasterKeyRef MasterKey::from_bytes(const KeyBytes& bytes) { return std::make_shared<const MasterKey>(bytes); }

MasterKey::~MasterKey() { secure_wipe(bytes_.data(), bytes_.size()); }

MasterKey::KeyBytes MasterKey::derive_data_key(ByteView keying_material) const {
  KeyBytes out;
  pbkdf2_hmac_sha256(bytes_.size(), bytes_.data(), kDataKeyIterations, keying_material.size(), keying_material.data(),
                     out.size(), out.data());
  return out;
}

AesGcm MasterKey::derive_peer_key(ByteView keying_material) const {
  KeyBytes data_key = derive_data_key(keying_material);
  AesGcm cipher(data_key);
  secure_wipe(data_key.data(), data_key.size());
  return cipher;
}

bool MasterKey::equals(const MasterKey& other) const noexcept {
  return memeql_sec(bytes_.data(), other.bytes_.data(), bytes_.size()) != 0;
}

bool same_master_key(const MasterKeyRef& a, const MasterKeyRef& b) noexcept {
  if (!a || !b) return !a && !b;
  return a == b || a->equals(*b);
}

// ---- OwnKey ------------------------------------------------------------------------

CryptoResult<OwnKey> OwnKey::create(const MasterKey& master) {
  Material material;
  if (auto r = fill_random(material); !r) return Err(r.error());
  return OwnKey(material, master.derive_peer_key(material));
}

OwnKey OwnKey::with_keying_material(const MasterKey& master, const Material& material) {
  return OwnKey(material, master.derive_peer_key(material));
}

size_t OwnKey::tail_size(DataKind kind, size_t n) const noexcept {
  const uint64_t next = static_cast<uint64_t>(counter(kind)) + 1;
  return uint_size(next) + bin_header_size(n + kTagSize) + n + kTagSize;
}

void OwnKey::encrypt(Writer& writer, size_t item_start, ByteView plaintext, DataKind kind) noexcept {
  uint32_t& counter = counters_[static_cast<size_t>(kind)];
  ++counter;
  writer.put_uint(counter);
  writer.put_bin_header(static_cast<uint32_t>(plaintext.size() + kTagSize));
  const MutableByteView buf = writer.buffer();
  const ByteView aad(buf.data() + item_start, writer.position() - item_start);
  uint8_t* dst = writer.cursor();
  key_.encrypt(make_nonce(counter, kind), aad, plaintext.data(), plaintext.size(), dst, dst + plaintext.size());
  writer.advance(plaintext.size() + kTagSize);
  usage_count_ += 1;
  usage_bytes_ += plaintext.size() + kTagSize;
}

void OwnKey::set_state_for_testing(const std::array<uint32_t, kDataKinds>& counters, uint64_t usage_count,
                                   uint64_t usage_bytes) noexcept {
  counters_ = counters;
  usage_count_ = usage_count;
  usage_bytes_ = usage_bytes;
}

// ---- DecryptionKey -------------------------------------------------------------------

DecryptionKey::DecryptionKey(AesGcm key)
    : key_(std::move(key)), replay_(std::make_shared<ReplayState>()) {}

CryptoResult<size_t> DecryptionKey::decrypt(Reader& reader, MutableByteView out, DataKind kind,
                                            bool replay_check) noexcept {
  Reader r = reader;
  auto counter = r.read_uint();
  if (!counter || *counter > 0xFFFFFFFFull) return Err(CryptoError::InvalidFormat);
  auto len = r.read_bin_header();
  if (!len || *len < kTagSize || *len != r.remaining()) return Err(CryptoError::InvalidFormat);
  const size_t n = *len - kTagSize;
  if (out.size() < n) return Err(CryptoError::InvalidFormat);
  const ByteView item = r.data();
  const ByteView aad = item.first(r.position());
  const uint8_t* ct = item.data() + r.position();
  const auto c = static_cast<uint32_t>(*counter);
  if (!key_.decrypt(make_nonce(c, kind), aad, ct, n, out.data(), ct + n)) {
    return Err(CryptoError::AuthenticationFailed);
  }
  if (replay_check && window(kind).is_replay(c)) {
    secure_wipe(out.data(), n);
    return Err(CryptoError::Replayed);
  }
  (void)r.take(*len);
  reader = r;
  return n;
}

// ---- KeyingMaterial ------------------------------------------------------------------

bool KeyingMaterial::same_material(ByteView other) const noexcept {
  return other.size() == material_.size() &&
         (material_.empty() || std::memcmp(other.data(), material_.data(), material_.size()) == 0);
}

DecryptionKey KeyingMaterial::derive_peer_key(const MasterKey& master) const {
  return DecryptionKey(master.derive_peer_key(material_));
}

CryptoResult<KeyingMaterial::Unpacked> KeyingMaterial::unpack(const MasterKey* master) const {
  if (!master) return Err(CryptoError::MissingMasterKey);
  DecryptionKey key = derive_peer_key(*master);
  auto header = read_header(user_data_, 3);
  if (!header) return Err(header.error());
  if (!header->encrypted) return Err(CryptoError::InvalidFormat);
  Reader& reader = header->reader;
  if (auto material = read_bytes(reader); !material) return Err(material.error());
  Bytes plain(user_data_.size());
  auto n = key.decrypt(reader, plain, DataKind::UserData, false);
  if (!n) return Err(n.error());
  plain.resize(*n);
  return Unpacked{std::move(key), std::move(plain)};
}

}  // namespace velk::crypto
