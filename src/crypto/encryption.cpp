#include "crypto/encryption.hpp"

#include <cstring>
#include <limits>

namespace velk::crypto {

namespace {

constexpr uint8_t kTypeMedia = 0;
constexpr uint8_t kTypeSocket = 2;
constexpr size_t kMaxPlaintext = std::numeric_limits<uint32_t>::max() - kTagSize;

CryptoResult<size_t> copy_unchanged(ByteView in, MutableByteView out) noexcept {
  if (out.size() < in.size()) return Err(CryptoError::InvalidFormat);
  if (!in.empty()) std::memcpy(out.data(), in.data(), in.size());
  return in.size();
}

Bytes sized_for(size_t n, size_t overhead, bool enabled) { return Bytes(enabled ? n + overhead : n); }

CryptoResult<Bytes> finish(CryptoResult<size_t> n, Bytes&& buf) {
  if (!n) return Err(n.error());
  buf.resize(*n);
  return std::move(buf);
}

}  // namespace

CryptoResult<Encryption> Encryption::create(const MasterKeyRef& master) {
  Encryption e;
  if (master) {
    auto own = OwnKey::create(*master);
    if (!own) return Err(own.error());
    e.own_.emplace(std::move(*own));
  }
  return e;
}

CryptoResult<void> Encryption::change_master_key(const MasterKeyRef& master) {
  if (!master) {
    own_.reset();
    return {};
  }
  // The new key is made first: when that fails, the current key (or plain text when there
  // was none) stays, rather than silently sending in the clear what was meant to be encrypted.
  auto own = OwnKey::create(*master);
  if (!own) return Err(own.error());
  own_.emplace(std::move(*own));
  return {};
}

CryptoResult<size_t> Encryption::encrypt_message(ByteView plaintext, MutableByteView out) noexcept {
  if (!own_) return copy_unchanged(plaintext, out);
  if (plaintext.size() > kMaxPlaintext) return Err(CryptoError::InvalidFormat);
  const size_t need = kEncryptedMessageMagic.size() + 1 + own_->tail_size(DataKind::Message, plaintext.size());
  if (out.size() < need) return Err(CryptoError::InvalidFormat);
  Writer w(out);
  w.put(kEncryptedMessageMagic);
  w.put(0x92);
  own_->encrypt(w, 0, plaintext, DataKind::Message);
  return w.position();
}

CryptoResult<size_t> Encryption::encrypt_user_data(ByteView plaintext, MutableByteView out) noexcept {
  if (!own_) return copy_unchanged(plaintext, out);
  if (plaintext.size() > kMaxPlaintext) return Err(CryptoError::InvalidFormat);
  const ByteView material = own_->keying_material();
  const size_t need = kEncryptedMessageMagic.size() + 1 + bin_header_size(material.size()) + material.size() +
                      own_->tail_size(DataKind::UserData, plaintext.size());
  if (out.size() < need) return Err(CryptoError::InvalidFormat);
  Writer w(out);
  w.put(kEncryptedMessageMagic);
  w.put(0x93);
  w.put_bin_header(static_cast<uint32_t>(material.size()));
  w.put(material);
  own_->encrypt(w, 0, plaintext, DataKind::UserData);
  return w.position();
}

CryptoResult<size_t> measure_datagram_header(uint8_t type, ByteView after_type) noexcept {
  Reader r(after_type);
  if (type == 1) {
    if (!r.skip_objects(2)) return Err(CryptoError::InvalidFormat);
    return r.position();
  }
  if (!r.read_int()) return Err(CryptoError::InvalidFormat);
  auto entries = r.read_array_header();
  if (!entries) return Err(CryptoError::InvalidFormat);
  for (uint32_t i = 0; i < *entries; ++i) {
    auto fields = r.read_array_header();
    if (!fields || *fields > 4) return Err(CryptoError::InvalidFormat);
    for (uint32_t j = 0; j < *fields; ++j) {
      if (!r.read_int()) return Err(CryptoError::InvalidFormat);
    }
  }
  return r.position();
}

CryptoResult<size_t> Encryption::encrypt_datagram(ByteView d, MutableByteView out) noexcept {
  if (!own_) return copy_unchanged(d, out);
  if (d.empty() || d[0] >= 0x80) return Err(CryptoError::InvalidFormat);
  const uint8_t type = d[0];
  if (type == kTypeMedia || type == kTypeSocket) return copy_unchanged(d, out);
  auto header = measure_datagram_header(type, d.subspan(1));
  if (!header) return Err(header.error());
  return encrypt_datagram(d.first(1 + *header), d.subspan(1 + *header), out);
}

CryptoResult<size_t> Encryption::encrypt_datagram(ByteView head, ByteView content, MutableByteView out) noexcept {
  const bool unchanged = !own_ || (!head.empty() && (head[0] == kTypeMedia || head[0] == kTypeSocket));
  if (!unchanged && (head.empty() || head[0] >= 0x80)) return Err(CryptoError::InvalidFormat);
  const bool in_place = head.data() == out.data();
  Writer w(out);
  if (unchanged) {
    if (out.size() < head.size() + content.size()) return Err(CryptoError::InvalidFormat);
    if (in_place) {
      w.advance(head.size());
    } else {
      w.put(head);
    }
    w.put(content);
    return w.position();
  }
  if (content.size() > kMaxPlaintext) return Err(CryptoError::InvalidFormat);
  const size_t need = head.size() + 3 + 5 + own_->tail_size(DataKind::Datagram, content.size());
  if (out.size() < need) return Err(CryptoError::InvalidFormat);
  if (in_place) {
    w.advance(head.size());
  } else {
    w.put(head);
  }
  w.put(0x81);  // map of 1
  w.put(0x06);  // key 6
  w.put(0x93);  // array of 3
  w.put_uint32_form(kDatagramMagic);
  own_->encrypt(w, 0, content, DataKind::Datagram);
  return w.position();
}

CryptoResult<Bytes> Encryption::encrypt_message(ByteView plaintext) {
  Bytes out = sized_for(plaintext.size(), kMessageOverhead, enabled());
  auto n = encrypt_message(plaintext, MutableByteView(out));
  return finish(n, std::move(out));
}

CryptoResult<Bytes> Encryption::encrypt_user_data(ByteView plaintext) {
  Bytes out = sized_for(plaintext.size(), kUserDataOverhead, enabled());
  auto n = encrypt_user_data(plaintext, MutableByteView(out));
  return finish(n, std::move(out));
}

CryptoResult<Bytes> Encryption::encrypt_datagram(ByteView datagram) {
  Bytes out = sized_for(datagram.size(), kDatagramOverhead, enabled());
  auto n = encrypt_datagram(datagram, MutableByteView(out));
  return finish(n, std::move(out));
}

}  // namespace velk::crypto
