#include "crypto/decryption.hpp"

#include <cstring>
#include <optional>

#include "crypto/encryption.hpp"

namespace velk::crypto {

namespace {

CryptoResult<size_t> pass_unchanged(ByteView in, MutableByteView out) noexcept {
  if (out.size() < in.size()) return Err(CryptoError::InvalidFormat);
  if (!in.empty()) std::memcpy(out.data(), in.data(), in.size());
  return in.size();
}

CryptoResult<Bytes> to_bytes(CryptoResult<size_t> n, Bytes&& buf) {
  if (!n) return Err(n.error());
  buf.resize(*n);
  return std::move(buf);
}

}  // namespace

CryptoResult<size_t> Decryption::decrypt_message(uint32_t peer_id, ByteView m, MutableByteView out) {
  if (peer_id == 0) return pass_unchanged(m, out);
  auto header = read_header(m, 2);
  if (!header) return Err(header.error());
  auto it = peers_.find(peer_id);
  if (header->encrypted) {
    if (it == peers_.end() || !it->second.is_keyed()) return Err(CryptoError::MissingPeerKey);
    auto& keyed = std::get<PeerKey::Keyed>(it->second.state);
    return keyed.key.decrypt(header->reader, out, DataKind::Message, true);
  }
  if (it == peers_.end() || !it->second.is_plain()) return Err(CryptoError::MissingPeerKey);
  return pass_unchanged(m, out);
}

CryptoResult<size_t> Decryption::decrypt_user_data(uint32_t peer_id, ByteView u, MutableByteView out) {
  PeerKey& entry = peers_.try_emplace(peer_id, PeerKey{PeerKey::Plain{}}).first->second;
  auto header = read_header(u, 3);
  if (!header) return Err(header.error());
  if (!header->encrypted) {
    entry.state = PeerKey::Plain{};
    if (master_) return Err(CryptoError::UnencryptedInEncryptedRoom);
    return pass_unchanged(u, out);
  }
  Reader& reader = header->reader;
  auto material_view = read_bytes(reader);
  if (!material_view) return Err(material_view.error());
  KeyingMaterial material(Bytes(material_view->begin(), material_view->end()), Bytes(u.begin(), u.end()));
  if (!master_) {
    entry.state = PeerKey::Mismatch{std::move(material)};
    return Err(CryptoError::EncryptedInUnencryptedRoom);
  }
  std::optional<DecryptionKey> key;
  bool fresh_state = false;
  std::shared_ptr<ReplayState> superseded;  // the peer's key this user data replaces
  auto* keyed = std::get_if<PeerKey::Keyed>(&entry.state);
  if (keyed && keyed->material.same_material(*material_view)) {
    key.emplace(std::move(keyed->key));
  } else {
    // A key that a peer has replaced never comes back: its old user data is a replay.
    if (auto it = replay_.find(Bytes(material_view->begin(), material_view->end()));
        it != replay_.end() && it->second->superseded) {
      entry.state = PeerKey::Mismatch{std::move(material)};
      return Err(CryptoError::Replayed);
    }
    if (keyed) superseded = keyed->key.replay_state();
    key.emplace(material.derive_peer_key(*master_));
    fresh_state = attach_replay_state(*key, *material_view);
  }
  // The user data last accepted for this key may come again (the service repeats it when a
  // peer or this room rejoins): it announces nothing new. Any other user data must be newer.
  auto& last = key->replay_state()->last_user_data;
  const bool repeated = last.size() == u.size() && !u.empty() && std::memcmp(last.data(), u.data(), u.size()) == 0;
  auto n = key->decrypt(reader, out, DataKind::UserData, !repeated);
  if (!n) {
    if (fresh_state) replay_.erase(Bytes(material_view->begin(), material_view->end()));
    entry.state = PeerKey::Mismatch{std::move(material)};
    return Err(n.error());
  }
  if (!repeated) last.assign(u.begin(), u.end());
  if (superseded && superseded != key->replay_state()) superseded->superseded = true;
  entry.state = PeerKey::Keyed{std::move(*key), std::move(material)};
  return *n;
}

bool Decryption::attach_replay_state(DecryptionKey& key, ByteView material) {
  auto [it, added] = replay_.try_emplace(Bytes(material.begin(), material.end()), key.replay_state());
  if (!added) key.share_replay_state(it->second);
  return added;
}

CryptoResult<size_t> Decryption::decrypt_datagram(uint32_t peer_id, ByteView d, MutableByteView out) {
  if (d.empty() || d[0] >= 0x80) return Err(CryptoError::InvalidFormat);
  if (d[0] == 0 || d[0] == 2) return pass_unchanged(d, out);
  Reader reader(d, 1);
  if (!reader.skip_objects(2)) return Err(CryptoError::InvalidFormat);
  const size_t head = reader.position();
  if (!process_datagram_header(reader)) {
    if (master_) return Err(CryptoError::UnencryptedInEncryptedRoom);
    return pass_unchanged(d, out);
  }
  auto it = peers_.find(peer_id);
  if (it == peers_.end() || !it->second.is_keyed()) return Err(CryptoError::MissingPeerKey);
  if (out.size() < head) return Err(CryptoError::InvalidFormat);
  auto& keyed = std::get<PeerKey::Keyed>(it->second.state);
  auto n = keyed.key.decrypt(reader, out.subspan(head), DataKind::Datagram, true);
  if (!n) return Err(n.error());
  std::memcpy(out.data(), d.data(), head);
  return head + *n;
}

CryptoResult<Bytes> Decryption::decrypt_message(uint32_t peer_id, ByteView data) {
  Bytes out(data.size());
  auto n = decrypt_message(peer_id, data, MutableByteView(out));
  return to_bytes(n, std::move(out));
}

CryptoResult<Bytes> Decryption::decrypt_user_data(uint32_t peer_id, ByteView data) {
  Bytes out(data.size());
  auto n = decrypt_user_data(peer_id, data, MutableByteView(out));
  return to_bytes(n, std::move(out));
}

CryptoResult<Bytes> Decryption::decrypt_datagram(uint32_t peer_id, ByteView data) {
  Bytes out(data.size());
  auto n = decrypt_datagram(peer_id, data, MutableByteView(out));
  return to_bytes(n, std::move(out));
}

PeerStatus Decryption::get_peer_status(uint32_t peer_id) const {
  auto it = peers_.find(peer_id);
  if (it == peers_.end()) return PeerStatus::Unknown;
  const PeerKey& p = it->second;
  if (p.is_plain()) return master_ ? PeerStatus::PasswordMismatch : PeerStatus::Unencrypted;
  if (p.is_keyed()) return PeerStatus::Encrypted;
  return PeerStatus::PasswordMismatch;
}

void Decryption::peer_left(uint32_t peer_id) { peers_.erase(peer_id); }

void Decryption::room_left() { peers_.clear(); }

const PeerKey* Decryption::peer(uint32_t peer_id) const {
  auto it = peers_.find(peer_id);
  return it == peers_.end() ? nullptr : &it->second;
}

void Decryption::change_master_key(const MasterKeyRef& master, RoomCallbacks* callbacks) {
  if (same_master_key(master_, master)) return;
  master_ = master;
  for (auto& [peer_id, entry] : peers_) {
    if (auto* keyed = std::get_if<PeerKey::Keyed>(&entry.state)) {
      KeyingMaterial material = std::move(keyed->material);
      entry.state = PeerKey::Mismatch{std::move(material)};
    } else if (auto* mismatch = std::get_if<PeerKey::Mismatch>(&entry.state)) {
      auto unpacked = mismatch->material.unpack(master_.get());
      if (!unpacked) continue;
      KeyingMaterial material = std::move(mismatch->material);
      Bytes user_data = std::move(unpacked->user_data);
      if (attach_replay_state(unpacked->key, material.material()))
        unpacked->key.replay_state()->last_user_data.assign(material.user_data().begin(), material.user_data().end());
      entry.state = PeerKey::Keyed{std::move(unpacked->key), std::move(material)};
      if (callbacks) (void)callbacks->set_user_data(peer_id, user_data);
    }
  }
}

}  // namespace velk::crypto
