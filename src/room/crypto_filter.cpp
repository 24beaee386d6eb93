#include "room/crypto_filter.hpp"

#include "room/room.hpp"

namespace velk::room {

namespace {

// Runs one hook under the CipherState lock; nullopt on a crypto error or an unusable lock.
template <class F>
std::optional<Bytes> run_hook(crypto::CipherState& state, F&& f) {
  std::optional<Bytes> out;
  try {
    (void)state.with([&](crypto::CipherImpl& impl) {
      auto r = f(impl);
      if (r) out = std::move(*r);
    });
  } catch (...) {
    // The lock is unusable from now on; this item and every later one is refused.
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<Bytes> CryptoRpcFilter::outgoing_user_data(ByteView data) {
  return run_hook(*state_, [&](crypto::CipherImpl& impl) { return impl.outgoing_user_data(data); });
}

std::optional<Bytes> CryptoRpcFilter::incoming_user_data(PeerId peer_id, ByteView data) {
  return run_hook(*state_, [&](crypto::CipherImpl& impl) { return impl.incoming_user_data(peer_id, data); });
}

std::optional<Bytes> CryptoRpcFilter::outgoing_message(ByteView data) {
  return run_hook(*state_, [&](crypto::CipherImpl& impl) { return impl.outgoing_message(data); });
}

std::optional<Bytes> CryptoRpcFilter::incoming_message(PeerId sender_peer_id, ByteView data) {
  return run_hook(*state_, [&](crypto::CipherImpl& impl) { return impl.incoming_message(sender_peer_id, data); });
}

void RoomCipherContext::push_event(std::string text) { push_(std::move(text)); }

void RoomCipherContext::resend_user_data() {
  if (auto room = room_.lock()) room->resend_user_data();
}

}  // namespace velk::room
