// Received datagrams (after the session prefix) through the decrypting side, with a keyed
// peer, an unknown peer and a room without password; and any input sealed by the sending side
// must come back unchanged.
#include <cstring>

#include "crypto_fuzz_common.hpp"

using namespace crypto_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Decryption keyed = keyed_receiver();
  static Decryption plain_room;
  static Encryption sender(fixed_own_key());
  static Decryption peer_of_sender = keyed_receiver();
  const ByteView in(data, size);
  Bytes out(size);
  if (auto n = keyed.decrypt_datagram(kPeer, in, MutableByteView(out)); n && *n > size) std::abort();
  (void)keyed.decrypt_datagram(kPeer + 1, in, MutableByteView(out));
  (void)plain_room.decrypt_datagram(kPeer, in, MutableByteView(out));

  auto sealed = sender.encrypt_datagram(in);
  if (sealed) {
    if (sealed->size() > size + kDatagramOverhead) std::abort();
    auto back = peer_of_sender.decrypt_datagram(kPeer, *sealed);
    if (!back || *back != Bytes(in.begin(), in.end())) std::abort();
  }
  return 0;
}
