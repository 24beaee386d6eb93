// Received peer user data through the decrypting side in an encrypted and an open room, a
// master key change that retries stored user data, and the "PeerChanged" text of any bytes.
#include "crypto_fuzz_common.hpp"

using namespace crypto_fuzz;

namespace {

class NullCallbacks : public RoomCallbacks {
 public:
  CryptoResult<void> set_user_data(uint32_t peer_id, ByteView user_data) override {
    if (!create_update_user_data(peer_id, user_data)) std::abort();
    return {};
  }
  void resend_user_data() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Decryption keyed = keyed_receiver();
  const ByteView in(data, size);
  Bytes out(size);
  if (auto n = keyed.decrypt_user_data(kPeer, in, MutableByteView(out)); n && *n > size) std::abort();
  (void)keyed.get_peer_status(kPeer);

  Decryption open_room;
  (void)open_room.decrypt_user_data(kPeer, in, MutableByteView(out));
  NullCallbacks cb;
  open_room.change_master_key(fixed_master(), &cb);

  if (!create_update_user_data(kPeer, in)) std::abort();
  return 0;
}
