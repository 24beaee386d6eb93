// The cipher of one room: the crypto core behind its lock (CipherState), the password
// holder that binds to exactly one room (Cipher), and the process-wide registry through
// which the core reaches back into its room.
//
// Lock order, never reversed: a Cipher's own lock, then the CipherState lock, then the
// registry lock. Callbacks run with the CipherState lock held; they only read the
// registry and push onto non-blocking queues. The master key derivation (600,000
// PBKDF2 iterations) happens before the CipherState lock is taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "crypto/decryption.hpp"
#include "crypto/encryption.hpp"
#include "crypto/error.hpp"
#include "crypto/keys.hpp"

namespace velk::crypto {

// ---- room side -----------------------------------------------------------------

// What a room offers its cipher: a write end of its event queue and a way to ask the
// room to send its own user data again. Implementations never block.
class CipherContext {
 public:
  virtual ~CipherContext() = default;
  // Appends an event text to the room's event queue.
  virtual void push_event(std::string text) = 0;
  // Asks the room, when it still exists, to send its own user data again.
  virtual void resend_user_data() = 0;
};

// Process-wide table from registry key to a weak reference to a room's context, behind a
// readers-writer lock. Keys come from next_key() and are never reused.
uint64_t next_registry_key() noexcept;
void register_context(uint64_t key, const std::shared_ptr<CipherContext>& context);
// The context when its entry exists and the context is still alive.
std::shared_ptr<CipherContext> lookup_context(uint64_t key);
void unregister_context(uint64_t key);

// The core's callbacks, implemented over the registry.
class CipherRoomCallbacks final : public RoomCallbacks {
 public:
  explicit CipherRoomCallbacks(uint64_t key) noexcept : key_(key) {}
  uint64_t key() const noexcept { return key_; }
  // Injects {"PeerChanged":{"peer_id":..,"user_data":..}} into the room's event queue.
  CryptoResult<void> set_user_data(uint32_t peer_id, ByteView user_data) override;
  void resend_user_data() override;

 private:
  uint64_t key_;
};

// ---- the crypto core -----------------------------------------------------------

// The keys and tables of one room. Every member runs with the CipherState lock held.
class CipherImpl {
 public:
  // Encryption with a fresh own key when there is a master key (RandomFailure when the
  // random source fails), an empty peer table, no renewal pending.
  static CryptoResult<CipherImpl> create(uint64_t key, MasterKeyRef master);
  // Same with callbacks of the caller's choosing (tests); callbacks must outlive the core.
  static CryptoResult<CipherImpl> create(RoomCallbacks& callbacks, MasterKeyRef master);

  CipherImpl(CipherImpl&&) noexcept;
  CipherImpl& operator=(CipherImpl&&) noexcept;
  ~CipherImpl();

  // New own key (or encryption off), peers re-checked against the new key (mismatched
  // peers that now decrypt are announced with set_user_data), then the room re-sends
  // its own user data. The renewal flag is left as it is.
  CryptoResult<void> change_master_key(MasterKeyRef master);
  // Tracks peers leaving ("PeerLeft") and the room's status ("RoomStatusChanged"
  // forgets every peer). Other texts are ignored.
  void on_event(std::string_view text);

  // Datagrams after their session prefix (which is the room's business), written into
  // `out` (room for the datagram plus kDatagramOverhead to encrypt, the datagram's length
  // to decrypt); the length written. The head form takes the type byte and header as
  // measured by the caller (see Encryption::encrypt_datagram).
  CryptoResult<size_t> encrypt_datagram(ByteView datagram, MutableByteView out);
  CryptoResult<size_t> encrypt_datagram(ByteView head, ByteView content, MutableByteView out);
  CryptoResult<size_t> decrypt_datagram(uint32_t peer_id, ByteView datagram, MutableByteView out);

  // The RPC hooks; an error refuses the item.
  CryptoResult<Bytes> outgoing_user_data(ByteView data);
  CryptoResult<Bytes> incoming_user_data(uint32_t peer_id, ByteView data);
  CryptoResult<Bytes> outgoing_message(ByteView data);
  CryptoResult<Bytes> incoming_message(uint32_t peer_id, ByteView data);

  PeerStatus peer_status(uint32_t peer_id) const { return decryption_.get_peer_status(peer_id); }
  const MasterKeyRef& master_key() const noexcept { return master_; }
  bool renewal_pending() const noexcept { return renewal_pending_; }
  Encryption& encryption() noexcept { return encryption_; }
  const Decryption& decryption() const noexcept { return decryption_; }

 private:
  CipherImpl(std::unique_ptr<CipherRoomCallbacks> owned, RoomCallbacks* callbacks, MasterKeyRef master,
             Encryption encryption);
  void check_worn_out();

  std::unique_ptr<CipherRoomCallbacks> owned_callbacks_;
  RoomCallbacks* callbacks_;
  Encryption encryption_;
  Decryption decryption_;
  MasterKeyRef master_;
  bool renewal_pending_ = false;
};

// The core of one room behind its lock. A holder that fails unexpectedly (an exception
// escaping) leaves the lock unusable: later holders get nothing.
class CipherState {
 public:
  explicit CipherState(CipherImpl impl) : impl_(std::move(impl)) {}
  CipherState(const CipherState&) = delete;
  CipherState& operator=(const CipherState&) = delete;

  // Runs f(CipherImpl&) under the lock. Returns f's result, or none when the lock is
  // unusable (an earlier holder failed); an exception from f makes it unusable and
  // is passed on.
  template <class F>
  auto with(F&& f) -> std::optional<std::conditional_t<std::is_void_v<std::invoke_result_t<F, CipherImpl&>>, bool,
                                                       std::invoke_result_t<F, CipherImpl&>>> {
    std::lock_guard lk(mu_);
    if (poisoned_) return std::nullopt;
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F, CipherImpl&>>) {
        f(impl_);
        return true;
      } else {
        return f(impl_);
      }
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  bool poisoned() const {
    std::lock_guard lk(mu_);
    return poisoned_;
  }

 private:
  mutable std::mutex mu_;
  bool poisoned_ = false;
  CipherImpl impl_;
};

// ---- the password holder -------------------------------------------------------

enum class CipherErrorKind { AlreadyBound, Crypto };

struct CipherError {
  CipherErrorKind kind = CipherErrorKind::AlreadyBound;
  CryptoError crypto = CryptoError::InvalidFormat;
  // "cipher is already bound to another room", or the crypto error's text.
  std::string_view message() const noexcept;
};

// Thrown by Cipher when its room's CipherState lock is unusable.
struct CipherStateUnusable : std::exception {
  const char* what() const noexcept override { return "cipher state is unusable after an earlier failure"; }
};

// A password (or none) and, once bound, the CipherState of its one room.
class Cipher {
 public:
  // Derives the master key on the calling thread when there is a password.
  explicit Cipher(std::optional<Bytes> password = std::nullopt);
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;

  struct Binding {
    uint64_t key;
    std::shared_ptr<CipherState> state;
  };
  // The first call binds (a fresh registry key and a new CipherState); every later call
  // fails with AlreadyBound. A failure to create the state stores nothing.
  Result<Binding, CipherError> bind();

  // Derives the new master key (none disables encryption) and, when bound, applies it to
  // the room's core. Returns the error (RandomFailure) when no new own key could be made:
  // the previous password then stays in force. Throws CipherStateUnusable when that core's
  // lock is unusable.
  std::optional<CryptoError> set_password(std::optional<Bytes> password);
  // Unknown while unbound. Throws CipherStateUnusable when the lock is unusable.
  PeerStatus peer_status(uint32_t peer_id) const;

  MasterKeyRef master_key() const;
  bool bound() const;

 private:
  mutable std::mutex mu_;
  MasterKeyRef master_;
  std::shared_ptr<CipherState> bound_;
};

}  // namespace velk::crypto
