// The sending side of the encryption core.
#pragma once

#include <optional>

#include "crypto/keys.hpp"

namespace velk::crypto {

// Encryption is on exactly when an own key is present; with it off every item is copied
// unchanged. Each encrypt_* writes into `out` and returns the number of bytes written; `out`
// needs room for the input plus the kind's overhead (kMessageOverhead, kUserDataOverhead,
// kDatagramOverhead), or just the input with encryption off. Too small a buffer is
// InvalidFormat and nothing counts as sent.
class Encryption {
 public:
  // Encryption off.
  Encryption() = default;
  // With a master key makes an own key (RandomFailure when the random source fails);
  // without one, encryption is off.
  static CryptoResult<Encryption> create(const MasterKeyRef& master);
  // Encryption on with a given own key (tests and fixtures).
  explicit Encryption(OwnKey own) : own_(std::move(own)) {}

  // Replaces the own key with a new one for the new master key (new keying material,
  // counters from 0), or turns encryption off without one. When making the key fails,
  // encryption is off and the failure is returned.
  CryptoResult<void> change_master_key(const MasterKeyRef& master);

  bool enabled() const noexcept { return own_.has_value(); }
  OwnKey* own_key() noexcept { return own_ ? &*own_ : nullptr; }
  const OwnKey* own_key() const noexcept { return own_ ? &*own_ : nullptr; }
  bool is_worn_out() const noexcept { return own_ && own_->is_worn_out(); }

  // Magic, 0x92, then counter, bin header, ciphertext and tag (data kind 2).
  CryptoResult<size_t> encrypt_message(ByteView plaintext, MutableByteView out) noexcept;
  // Magic, 0x93, bin8 of the 32-byte keying material, then counter, bin header, ciphertext
  // and tag (data kind 1).
  CryptoResult<size_t> encrypt_user_data(ByteView plaintext, MutableByteView out) noexcept;
  // `datagram` is the datagram after its session prefix. Media (0) and socket (2) datagrams
  // are copied; others keep type byte and header and carry their content encrypted (kind 0).
  CryptoResult<size_t> encrypt_datagram(ByteView datagram, MutableByteView out) noexcept;
  // The same for a datagram whose type byte and header (`head`) the caller has measured;
  // `head` may already stand at the start of `out`, where it is then left as it is.
  CryptoResult<size_t> encrypt_datagram(ByteView head, ByteView content, MutableByteView out) noexcept;

  // Convenience forms returning a new buffer.
  CryptoResult<Bytes> encrypt_message(ByteView plaintext);
  CryptoResult<Bytes> encrypt_user_data(ByteView plaintext);
  CryptoResult<Bytes> encrypt_datagram(ByteView datagram);

 private:
  std::optional<OwnKey> own_;
};

// Length of the media header of a datagram to encrypt (type byte excluded): two complete
// values for audio (type 1); for types 3 and above an integer, then an array of entries,
// each an array of at most 4 integers. InvalidFormat when it cannot be read.
CryptoResult<size_t> measure_datagram_header(uint8_t type, ByteView after_type) noexcept;

}  // namespace velk::crypto
