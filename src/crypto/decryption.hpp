// The receiving side of the encryption core: one PeerKey per peer and the master key.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <variant>

#include "crypto/keys.hpp"

namespace velk::crypto {

// Encryption status of a peer; the values are those of the Python enumeration.
enum class PeerStatus : int8_t { Unknown = 0, Unencrypted = 1, Encrypted = 2, PasswordMismatch = -1 };

// How the encryption core reaches back into its room. Called with the core's lock held:
// implementations must not block and must not call back into the core.
class RoomCallbacks {
 public:
  virtual ~RoomCallbacks() = default;
  // A peer's user data that became readable after a password change.
  virtual CryptoResult<void> set_user_data(uint32_t peer_id, ByteView user_data) = 0;
  // Asks the room to send the own user data again (new keying material to publish).
  virtual void resend_user_data() = 0;
};

// The receiving state of one peer.
struct PeerKey {
  // The peer's last user data was not encrypted.
  struct Plain {};
  // The peer's last encrypted user data was decrypted.
  struct Keyed {
    DecryptionKey key;
    KeyingMaterial material;
  };
  // The peer's last encrypted user data could not be decrypted; kept for a later retry.
  struct Mismatch {
    KeyingMaterial material;
  };

  std::variant<Plain, Keyed, Mismatch> state;

  bool is_plain() const noexcept { return std::holds_alternative<Plain>(state); }
  bool is_keyed() const noexcept { return std::holds_alternative<Keyed>(state); }
  bool is_mismatch() const noexcept { return std::holds_alternative<Mismatch>(state); }
};

// Each decrypt_* takes the sender's peer id and the received bytes, writes into `out` and
// returns the length written. `out` needs room for the input's length (decryption never
// grows an item). Nothing here logs or blocks.
class Decryption {
 public:
  explicit Decryption(MasterKeyRef master = nullptr) : master_(std::move(master)) {}

  CryptoResult<size_t> decrypt_message(uint32_t peer_id, ByteView data, MutableByteView out);
  // Also updates the peer's PeerKey.
  CryptoResult<size_t> decrypt_user_data(uint32_t peer_id, ByteView data, MutableByteView out);
  // `data` is the datagram after its session prefix.
  CryptoResult<size_t> decrypt_datagram(uint32_t peer_id, ByteView data, MutableByteView out);

  CryptoResult<Bytes> decrypt_message(uint32_t peer_id, ByteView data);
  CryptoResult<Bytes> decrypt_user_data(uint32_t peer_id, ByteView data);
  CryptoResult<Bytes> decrypt_datagram(uint32_t peer_id, ByteView data);

  PeerStatus get_peer_status(uint32_t peer_id) const;
  // Forget the peer (or every peer). The replay state of their keys stays: a key that
  // comes back (a peer rejoining, or events replayed by the service) continues it, so
  // nothing it accepted before is accepted again.
  void peer_left(uint32_t peer_id);
  void room_left();

  // Keyed peers become mismatched; mismatched peers whose stored user data decrypts under
  // the new master key become keyed and their user data goes to `callbacks->set_user_data`
  // (callbacks may be null). Nothing changes when the key is the same as before.
  void change_master_key(const MasterKeyRef& master, RoomCallbacks* callbacks);

  const MasterKeyRef& master_key() const noexcept { return master_; }
  const PeerKey* peer(uint32_t peer_id) const;
  size_t peer_count() const noexcept { return peers_.size(); }
  // Keying materials whose replay state is kept (every material that ever decrypted).
  size_t replay_state_count() const noexcept { return replay_.size(); }

 private:
  // Joins `key` to the replay state of `material`; returns whether that state is new.
  bool attach_replay_state(DecryptionKey& key, ByteView material);

  MasterKeyRef master_;
  std::map<uint32_t, PeerKey> peers_;
  // Replay state by keying material. Only authenticated user data adds an entry, so the
  // service cannot grow it: it holds one entry per key a peer of the room really made.
  std::map<Bytes, std::shared_ptr<ReplayState>> replay_;
};

}  // namespace velk::crypto
