/*
 * Implements the room cipher in three parts: a registry of weak room contexts keyed by
 * never-reused numbers, the CipherImpl core that routes datagrams, user data and messages to
 * Encryption and Decryption, and Cipher, which derives master keys and binds once to a
 * CipherState. The core reaches its room only through RoomCallbacks. CipherRoomCallbacks looks its
 * room up by key on each call, so a room that is gone is skipped. When the own key wears out, the
 * core flags a renewal and asks the room to resend its user data; the fresh own key is made on
 * that outgoing user data.
 */
#include "crypto/cipher.hpp"

#include <cstring>
#include <shared_mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "crypto/rpc.hpp"

namespace velk::crypto {

// ---- registry ------------------------------------------------------------------

namespace {

struct Registry {
  std::shared_mutex mu;
  std::unordered_map<uint64_t, std::weak_ptr<CipherContext>> contexts;
};

Registry& registry() {
  // The registry is never deleted, so lookups made while static objects are destroyed at exit
  // still find a live map.
  static Registry* r = new Registry;  // lives for the whole process, also during exit
  return *r;
}

// Keys start at 1 and only increase; relaxed order suffices because only uniqueness is needed.
std::atomic<uint64_t> g_next_key{1};

}  // namespace

uint64_t next_registry_key() noexcept { return g_next_key.fetch_add(1, std::memory_order_relaxed); }

void register_context(uint64_t key, const std::shared_ptr<CipherContext>& context) {
  auto& r = registry();
  std::unique_lock lk(r.mu);
  // This is a weak reference: the registry never keeps a room's context alive.
  r.contexts[key] = context;
}

std::shared_ptr<CipherContext> lookup_context(uint64_t key) {
  auto& r = registry();
  std::shared_lock lk(r.mu);
  auto it = r.contexts.find(key);
  if (it == r.contexts.end()) return nullptr;
  // An entry whose context has died yields null, just like a missing one.
  return it->second.lock();
}

void unregister_context(uint64_t key) {
  auto& r = registry();
  std::unique_lock lk(r.mu);
  r.contexts.erase(key);
}

CryptoResult<void> CipherRoomCallbacks::set_user_data(uint32_t peer_id, ByteView user_data) {
  auto context = lookup_context(key_);
  // A room that is gone drops the update without an error.
  if (!context) return {};
  auto text = create_update_user_data(peer_id, user_data);
  if (!text) return Err(CryptoError::InvalidFormat);
  context->push_event(std::move(*text));
  return {};
}

void CipherRoomCallbacks::resend_user_data() {
  if (auto context = lookup_context(key_)) context->resend_user_data();
}

// ---- CipherImpl ----------------------------------------------------------------

CipherImpl::CipherImpl(std::unique_ptr<CipherRoomCallbacks> owned, RoomCallbacks* callbacks, MasterKeyRef master,
                       Encryption encryption)
    : owned_callbacks_(std::move(owned)),
      callbacks_(callbacks),
      encryption_(std::move(encryption)),
      decryption_(master),
      master_(std::move(master)) {}

CipherImpl::CipherImpl(CipherImpl&&) noexcept = default;
CipherImpl& CipherImpl::operator=(CipherImpl&&) noexcept = default;
CipherImpl::~CipherImpl() = default;

CryptoResult<CipherImpl> CipherImpl::create(uint64_t key, MasterKeyRef master) {
  auto encryption = Encryption::create(master);
  if (!encryption) return Err(encryption.error());
  auto owned = std::make_unique<CipherRoomCallbacks>(key);
  // The raw pointer stays valid when CipherImpl is moved, because it points at the heap object
  // owned_callbacks_ holds.
  RoomCallbacks* callbacks = owned.get();
  return CipherImpl(std::move(owned), callbacks, std::move(master), std::move(*encryption));
}

CryptoResult<CipherImpl> CipherImpl::create(RoomCallbacks& callbacks, MasterKeyRef master) {
  auto encryption = Encryption::create(master);
  if (!encryption) return Err(encryption.error());
  return CipherImpl(nullptr, &callbacks, std::move(master), std::move(*encryption));
}

CryptoResult<void> CipherImpl::change_master_key(MasterKeyRef master) {
  // A failure to make the new own key changes nothing: the caller hears of it.
  if (auto made = encryption_.change_master_key(master); !made) return made;
  decryption_.change_master_key(master, callbacks_);
  master_ = std::move(master);
  callbacks_->resend_user_data();
  return {};
}

void CipherImpl::on_event(std::string_view text) {
  // Only two events matter here; any other (a room message of megabytes among them) is not read.
  if (text.find("\"PeerLeft\"") == std::string_view::npos && text.find("\"RoomStatusChanged\"") == std::string_view::npos)
    return;
  // Parsing is done without exceptions: malformed text gives a discarded value, which fails the
  // object check below.
  auto j = nlohmann::json::parse(text, nullptr, false);
  // An event is an object with exactly one key, the event name, whose value holds the fields.
  if (!j.is_object() || j.size() != 1) return;
  auto first = j.begin();
  const std::string& name = first.key();
  const nlohmann::json& fields = *first;
  if (!fields.is_object()) return;
  if (name == "PeerLeft") {
    auto id = fields.find("peer_id");
    if (id == fields.end() || !id->is_number_unsigned()) return;
    const auto v = id->get<uint64_t>();
    // Peer ids are 32-bit, so 4294967296 (2^32) is dropped rather than truncated to 0.
    if (v > 0xFFFFFFFFull) return;
    decryption_.peer_left(static_cast<uint32_t>(v));
  } else if (name == "RoomStatusChanged") {
    auto status = fields.find("status");
    auto message = fields.find("message");
    if (status == fields.end() || !status->is_string() || message == fields.end() || !message->is_string()) return;
    const auto& s = status->get_ref<const std::string&>();
    // Each of these three statuses calls room_left; any other status, or a missing message, is
    // ignored.
    if (s != "joining" && s != "joined" && s != "closed") return;
    decryption_.room_left();
  }
  // "PeerChanged" and every other event: nothing.
}

void CipherImpl::check_worn_out() {
  // renewal_pending_ makes this fire once per wear-out: the room is asked to resend its user data,
  // and outgoing_user_data then makes the new own key.
  if (encryption_.enabled() && encryption_.is_worn_out() && !renewal_pending_) {
    renewal_pending_ = true;
    callbacks_->resend_user_data();
  }
}

CryptoResult<size_t> CipherImpl::encrypt_datagram(ByteView d, MutableByteView out) {
  auto n = encryption_.encrypt_datagram(d, out);
  check_worn_out();
  return n;
}

CryptoResult<size_t> CipherImpl::encrypt_datagram(ByteView head, ByteView content, MutableByteView out) {
  auto n = encryption_.encrypt_datagram(head, content, out);
  check_worn_out();
  return n;
}

CryptoResult<size_t> CipherImpl::decrypt_datagram(uint32_t peer_id, ByteView d, MutableByteView out) {
  auto n = decryption_.decrypt_datagram(peer_id, d, out);
  check_worn_out();
  return n;
}

CryptoResult<Bytes> CipherImpl::outgoing_user_data(ByteView data) {
  if (renewal_pending_) {
    auto renewed = Encryption::create(master_);
    // On failure the flag stays set, so the next outgoing user data tries again.
    if (!renewed) return Err(renewed.error());
    encryption_ = std::move(*renewed);
    renewal_pending_ = false;
  }
  auto out = encryption_.encrypt_user_data(data);
  check_worn_out();
  return out;
}

CryptoResult<Bytes> CipherImpl::incoming_user_data(uint32_t peer_id, ByteView data) {
  return decryption_.decrypt_user_data(peer_id, data);
}

CryptoResult<Bytes> CipherImpl::outgoing_message(ByteView data) {
  auto out = encryption_.encrypt_message(data);
  check_worn_out();
  return out;
}

CryptoResult<Bytes> CipherImpl::incoming_message(uint32_t peer_id, ByteView data) {
  return decryption_.decrypt_message(peer_id, data);
}

// ---- Cipher --------------------------------------------------------------------

std::string_view CipherError::message() const noexcept {
  if (kind == CipherErrorKind::AlreadyBound) return "cipher is already bound to another room";
  return error_message(crypto);
}

namespace {

MasterKeyRef derive(const std::optional<Bytes>& password) {
  // No password gives a null master key, which leaves encryption off.
  if (!password) return nullptr;
  return MasterKey::generate(ByteView(*password));
}

}  // namespace

Cipher::Cipher(std::optional<Bytes> password) : master_(derive(password)) {}

Result<Cipher::Binding, CipherError> Cipher::bind() {
  std::lock_guard lk(mu_);
  // Each Cipher binds only once. A failed create leaves bound_ null, so bind can be tried again,
  // though the registry key is used up.
  if (bound_) return Err(CipherError{CipherErrorKind::AlreadyBound, {}});
  const uint64_t key = next_registry_key();
  auto impl = CipherImpl::create(key, master_);
  if (!impl) return Err(CipherError{CipherErrorKind::Crypto, impl.error()});
  bound_ = std::make_shared<CipherState>(std::move(*impl));
  return Binding{key, bound_};
}

std::optional<CryptoError> Cipher::set_password(std::optional<Bytes> password) {
  std::lock_guard lk(mu_);
  // Derived before the room's lock is taken: nothing on the network waits for it.
  MasterKeyRef master = derive(password);
  if (bound_) {
    auto done = bound_->with([&](CipherImpl& impl) { return impl.change_master_key(master); });
    // No value here means the state's lock is unusable after an earlier failure.
    if (!done) throw CipherStateUnusable{};
    // On error master_ is not replaced, so the previous password stays in force.
    if (!*done) return done->error();
  }
  // When unbound, the new key is only stored, to be used by a later bind.
  master_ = std::move(master);
  return std::nullopt;
}

PeerStatus Cipher::peer_status(uint32_t peer_id) const {
  std::lock_guard lk(mu_);
  if (!bound_) return PeerStatus::Unknown;
  auto status = bound_->with([&](CipherImpl& impl) { return impl.peer_status(peer_id); });
  if (!status) throw CipherStateUnusable{};
  return *status;
}

MasterKeyRef Cipher::master_key() const {
  std::lock_guard lk(mu_);
  return master_;
}

bool Cipher::bound() const {
  std::lock_guard lk(mu_);
  return bound_ != nullptr;
}

}  // namespace velk::crypto
