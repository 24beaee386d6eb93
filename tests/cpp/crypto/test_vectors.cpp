// Interop: keys and encrypted items against vectors computed by gen_vectors.py with hashlib,
// the `cryptography` package's AES-GCM and the `msgpack` package.
#include <nettle/sha2.h>

#include "crypto/crypto_vectors.inc"
#include "crypto/helpers.hpp"

namespace {

using namespace velk::crypto;
using namespace crypto_test;

TEST(CryptoVectors, MasterKeysMatchHashlib) {
  for (const auto& v : crypto_vectors::kMasterKeys) {
    const Bytes password = from_hex(v.password_hex);
    auto key = MasterKey::generate(ByteView(password));
    EXPECT_EQ(to_hex(key->bytes()), v.master_hex) << "password " << v.password_hex;
  }
}

TEST(CryptoVectors, StrPasswordIsItsUtf8Bytes) {
  // kMasterKeys[3] is the UTF-8 encoding of this text.
  auto key = MasterKey::generate(std::string_view("s\xC3\xA4lasana \xF0\x9F\x94\x91"));
  EXPECT_EQ(to_hex(key->bytes()), crypto_vectors::kMasterKeys[3].master_hex);
}

TEST(CryptoVectors, DataKeysMatchHashlib) {
  for (const auto& v : crypto_vectors::kDataKeys) {
    MasterKey::KeyBytes mk;
    const Bytes m = from_hex(v.master_hex);
    std::copy(m.begin(), m.end(), mk.begin());
    const Bytes material = from_hex(v.material_hex);
    EXPECT_EQ(to_hex(MasterKey::from_bytes(mk)->derive_data_key(material)), v.data_key_hex)
        << "material " << v.material_hex;
  }
}

MasterKeyRef vector_master() {
  MasterKey::KeyBytes mk;
  const Bytes m = from_hex(crypto_vectors::kEncryptMaster);
  std::copy(m.begin(), m.end(), mk.begin());
  return MasterKey::from_bytes(mk);
}

std::string sha256_hex(ByteView b) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, b.size(), b.data());
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof digest, digest);
  return to_hex(ByteView(digest, sizeof digest));
}

// Our sender, given the same master key, keying material and counter, produces exactly the
// bytes that the independent implementation sealed (so they open with its AES-GCM too).
TEST(CryptoVectors, OurItemsAreByteIdenticalToIndependentlySealedOnes) {
  const auto master = vector_master();
  OwnKey::Material material;
  const Bytes mat = from_hex(crypto_vectors::kEncryptMaterial);
  std::copy(mat.begin(), mat.end(), material.begin());
  for (const auto& v : crypto_vectors::kEncrypt) {
    SCOPED_TRACE(v.name);
    Encryption enc(OwnKey::with_keying_material(*master, material));
    std::array<uint32_t, kDataKinds> counters{};
    counters[static_cast<size_t>(v.kind)] = v.counter - 1;
    enc.own_key()->set_state_for_testing(counters, 0, 0);
    const Bytes input = v.input_hex ? from_hex(v.input_hex) : pattern(v.pattern_len, v.pattern_seed);
    CryptoResult<Bytes> item = velk::Err(CryptoError::InvalidFormat);
    switch (static_cast<DataKind>(v.kind)) {
      case DataKind::Message: item = enc.encrypt_message(input); break;
      case DataKind::UserData: item = enc.encrypt_user_data(input); break;
      case DataKind::Datagram: item = enc.encrypt_datagram(input); break;
    }
    ASSERT_TRUE(item) << err_text(item);
    if (v.item_hex) {
      EXPECT_EQ(to_hex(*item), v.item_hex);
    } else {
      EXPECT_EQ(sha256_hex(*item), v.item_sha256_hex);
    }
    EXPECT_EQ(enc.own_key()->counter(static_cast<DataKind>(v.kind)), v.counter);

    // And our receiver reads them back.
    Decryption dec(master);
    Encryption announce(OwnKey::with_keying_material(*master, material));
    if (static_cast<DataKind>(v.kind) != DataKind::UserData) {
      ASSERT_TRUE(dec.decrypt_user_data(9, *announce.encrypt_user_data(bytes_of("\xC0"))));
    }
    CryptoResult<Bytes> back = velk::Err(CryptoError::InvalidFormat);
    switch (static_cast<DataKind>(v.kind)) {
      case DataKind::Message: back = dec.decrypt_message(9, *item); break;
      case DataKind::UserData: back = dec.decrypt_user_data(9, *item); break;
      case DataKind::Datagram: back = dec.decrypt_datagram(9, *item); break;
    }
    ASSERT_TRUE(back) << err_text(back);
    EXPECT_EQ(*back, input);
  }
}

// Items sealed independently, in other valid MessagePack forms (array16, bin16/bin32, counters
// as int8, uint16, uint32, uint64, int64, the magic as uint64, map16), decrypt in ours.
TEST(CryptoVectors, IndependentlyBuiltItemsDecrypt) {
  Decryption dec(vector_master());
  for (const auto& v : crypto_vectors::kDecrypt) {
    SCOPED_TRACE(v.name);
    const Bytes item = from_hex(v.item_hex);
    CryptoResult<Bytes> out = velk::Err(CryptoError::InvalidFormat);
    switch (static_cast<DataKind>(v.kind)) {
      case DataKind::Message: out = dec.decrypt_message(21, item); break;
      case DataKind::UserData: out = dec.decrypt_user_data(21, item); break;
      case DataKind::Datagram: out = dec.decrypt_datagram(21, item); break;
    }
    ASSERT_TRUE(out) << err_text(out);
    EXPECT_EQ(to_hex(*out), v.output_hex);
  }
  EXPECT_EQ(dec.get_peer_status(21), PeerStatus::Encrypted);
}

}  // namespace
