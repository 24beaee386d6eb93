// The room cipher's entry points: received room datagrams with their session prefix (a keyed
// peer and an unknown one), anything sent coming back unchanged with its prefix, and room
// event texts through the event hook. The first input byte picks the path.
#include <string_view>

#include "crypto/cipher.hpp"
#include "crypto_fuzz_common.hpp"

using namespace crypto_fuzz;

namespace {

struct Quiet : RoomCallbacks {
  CryptoResult<void> set_user_data(uint32_t, ByteView) override { return {}; }
  void resend_user_data() override {}
};

struct Room {
  Quiet quiet;
  CipherImpl sender = std::move(*CipherImpl::create(quiet, fixed_master()));
  CipherImpl receiver = std::move(*CipherImpl::create(quiet, fixed_master()));
  Room() {
    auto ud = sender.outgoing_user_data(Bytes{0xC0});
    if (!ud || !receiver.incoming_user_data(kPeer, *ud)) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Room room;
  if (size == 0) return 0;
  const ByteView in(data + 1, size - 1);
  if (data[0] & 1) {
    room.receiver.on_event(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()));
    // Forgetting peers is all an event may do; announce the peer again for the next input.
    if (room.receiver.peer_status(kPeer) == PeerStatus::Unknown) {
      auto ud = room.sender.outgoing_user_data(Bytes{0xC0});
      if (!ud || !room.receiver.incoming_user_data(kPeer, *ud)) std::abort();
    }
    return 0;
  }
  Bytes out(in.size() + kDatagramOverhead);
  if (auto n = room.receiver.decrypt_datagram(kPeer, in, MutableByteView(out)); n && *n > in.size()) std::abort();
  (void)room.receiver.decrypt_datagram(kPeer + 1, in, MutableByteView(out));
  if (auto sealed = room.sender.encrypt_datagram(in, MutableByteView(out))) {
    if (*sealed > in.size() + kDatagramOverhead) std::abort();
    Bytes back(*sealed);
    auto n = room.receiver.decrypt_datagram(kPeer, ByteView(out.data(), *sealed), MutableByteView(back));
    if (!n || Bytes(back.begin(), back.begin() + *n) != Bytes(in.begin(), in.end())) std::abort();
  }
  return 0;
}
