// Received peer messages through the decrypting side (keyed peer, server, unknown peer), and
// sealed messages coming back unchanged.
#include "crypto_fuzz_common.hpp"

using namespace crypto_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Decryption keyed = keyed_receiver();
  static Encryption sender(fixed_own_key());
  static Decryption peer_of_sender = keyed_receiver();
  const ByteView in(data, size);
  Bytes out(size);
  if (auto n = keyed.decrypt_message(kPeer, in, MutableByteView(out)); n && *n > size) std::abort();
  (void)keyed.decrypt_message(0, in, MutableByteView(out));
  (void)keyed.decrypt_message(kPeer + 1, in, MutableByteView(out));

  auto sealed = sender.encrypt_message(in);
  if (!sealed || sealed->size() > size + kMessageOverhead) std::abort();
  auto back = peer_of_sender.decrypt_message(kPeer, *sealed);
  if (!back || *back != Bytes(in.begin(), in.end())) std::abort();
  return 0;
}
