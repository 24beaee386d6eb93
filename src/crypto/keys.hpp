// Keys of end-to-end encryption: the password-derived master key, the own key this peer
// encrypts with, the keying material peers publish, and the per-peer decryption keys.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "crypto/aes_gcm.hpp"
#include "crypto/anti_replay.hpp"
#include "crypto/error.hpp"
#include "crypto/utils.hpp"

namespace velk::crypto {

// PBKDF2-HMAC-SHA-256 parameters of the master key and of data keys.
inline constexpr std::string_view kPasswordSalt = "pwhash_domain_label_v1";
inline constexpr unsigned kMasterKeyIterations = 600'000;
inline constexpr unsigned kDataKeyIterations = 600;

// Worn-out limits of an own key.
inline constexpr uint64_t kMaxUsageCount = 999'999;
inline constexpr uint64_t kMaxUsageBytes = 2'147'483'647;

// Replay window sizes per data kind.
inline constexpr uint32_t kDatagramWindowSlots = 32;

class MasterKey;
// Master keys are immutable and shared by reference; none means no password.
using MasterKeyRef = std::shared_ptr<const MasterKey>;

class MasterKey {
 public:
  using KeyBytes = std::array<uint8_t, kKeySize>;

  // PBKDF2-HMAC-SHA-256 of the password bytes (any length, empty included) with the fixed
  // salt, 600,000 iterations, 32 bytes. Costly: call it off network threads and outside locks.
  static MasterKeyRef generate(ByteView password);
  static MasterKeyRef generate(std::string_view password);
  // A master key with known bytes (tests and fixtures).
  static MasterKeyRef from_bytes(const KeyBytes& bytes);

  explicit MasterKey(const KeyBytes& bytes) noexcept : bytes_(bytes) {}
  ~MasterKey();
  MasterKey(const MasterKey&) = delete;
  MasterKey& operator=(const MasterKey&) = delete;

  const KeyBytes& bytes() const noexcept { return bytes_; }

  // The data key for some keying material: PBKDF2-HMAC-SHA-256 with the master key bytes as
  // password, the keying material as salt, 600 iterations, 32 bytes.
  KeyBytes derive_data_key(ByteView keying_material) const;
  // The AES-256-GCM cipher keyed with that data key.
  AesGcm derive_peer_key(ByteView keying_material) const;

  // Constant-time comparison of the key bytes.
  bool equals(const MasterKey& other) const noexcept;

 private:
  KeyBytes bytes_;
};

// True when both are absent, or both present with equal bytes.
bool same_master_key(const MasterKeyRef& a, const MasterKeyRef& b) noexcept;

// The key this peer encrypts with.
class OwnKey {
 public:
  using Material = std::array<uint8_t, kKeyingMaterialSize>;

  // Fresh random keying material and its data key; counters and usage at 0.
  static CryptoResult<OwnKey> create(const MasterKey& master);
  // An own key with given keying material (tests and fixtures).
  static OwnKey with_keying_material(const MasterKey& master, const Material& material);

  ByteView keying_material() const noexcept { return material_; }

  // Bytes `encrypt` appends for a plaintext of n bytes of this kind (counter, bin header,
  // ciphertext, tag).
  size_t tail_size(DataKind kind, size_t n) const noexcept;

  // Appends the kind's next counter, the bin header, the ciphertext and the tag; the
  // authenticated data is every byte written from item_start on. The writer must have room
  // for tail_size(kind, plaintext.size()) bytes.
  void encrypt(Writer& writer, size_t item_start, ByteView plaintext, DataKind kind) noexcept;

  uint32_t counter(DataKind kind) const noexcept { return counters_[static_cast<size_t>(kind)]; }
  uint64_t usage_count() const noexcept { return usage_count_; }
  uint64_t usage_bytes() const noexcept { return usage_bytes_; }
  // One million encryptions or more, or 2^31 bytes of ciphertext and tags or more.
  bool is_worn_out() const noexcept { return usage_count_ > kMaxUsageCount || usage_bytes_ > kMaxUsageBytes; }

  // Sets counters and usage (tests: counters of other widths, the worn-out limits).
  void set_state_for_testing(const std::array<uint32_t, kDataKinds>& counters, uint64_t usage_count,
                             uint64_t usage_bytes) noexcept;

 private:
  OwnKey(const Material& material, AesGcm key) : material_(material), key_(std::move(key)) {}

  Material material_;
  AesGcm key_;
  std::array<uint32_t, kDataKinds> counters_{};
  uint64_t usage_count_ = 0;
  uint64_t usage_bytes_ = 0;
};

// One replay window per data kind, with the last user data they accepted; `superseded` once
// the peer announced a newer key (re-keying only moves forward).
struct ReplayState {
  std::array<AntiReplay, kDataKinds> windows{AntiReplay(kDatagramWindowSlots), AntiReplay(0), AntiReplay(0)};
  Bytes last_user_data;
  bool superseded = false;
};

// The receiving key of one peer: its data key and its replay state, which may be shared
// with every other key made from the same keying material.
class DecryptionKey {
 public:
  explicit DecryptionKey(AesGcm key);
  // Continues from `state` (the windows of earlier keys of the same material) from now on.
  void share_replay_state(std::shared_ptr<ReplayState> state) noexcept { replay_ = std::move(state); }
  const std::shared_ptr<ReplayState>& replay_state() const noexcept { return replay_; }

  // Decrypts the counter-and-ciphertext tail of an item. The reader stands at the counter
  // and its data starts at the item's first authenticated byte. The plaintext goes to the
  // start of `out`, which needs room for it. Only authenticated items reach the replay check.
  CryptoResult<size_t> decrypt(Reader& reader, MutableByteView out, DataKind kind, bool replay_check) noexcept;

  AntiReplay& window(DataKind kind) noexcept { return replay_->windows[static_cast<size_t>(kind)]; }
  const AntiReplay& window(DataKind kind) const noexcept { return replay_->windows[static_cast<size_t>(kind)]; }

 private:
  AesGcm key_;
  std::shared_ptr<ReplayState> replay_;
};

// Keying material read from a peer's encrypted user data, with that whole user data kept so
// that it can be decrypted again after a password change.
class KeyingMaterial {
 public:
  KeyingMaterial(Bytes material, Bytes user_data) : material_(std::move(material)), user_data_(std::move(user_data)) {}

  ByteView material() const noexcept { return material_; }
  ByteView user_data() const noexcept { return user_data_; }
  bool same_material(ByteView other) const noexcept;

  // A new decryption key with fresh replay windows.
  DecryptionKey derive_peer_key(const MasterKey& master) const;

  struct Unpacked {
    DecryptionKey key;
    Bytes user_data;
  };
  // Derives the key and decrypts the stored user data without the replay check.
  // MissingMasterKey without a master key; otherwise the decryption error, if any.
  CryptoResult<Unpacked> unpack(const MasterKey* master) const;

 private:
  Bytes material_;
  Bytes user_data_;
};

}  // namespace velk::crypto
