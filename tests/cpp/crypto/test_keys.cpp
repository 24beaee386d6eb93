// Own keys, counters, usage and worn-out detection; keying material and decryption keys.
#include "crypto/helpers.hpp"

namespace {

using namespace velk::crypto;
using namespace crypto_test;

// Counter bytes of items written by Encryption (small counters: one fixint byte).
uint8_t message_counter(const Bytes& item) { return item.at(9); }
uint8_t user_data_counter(const Bytes& item) { return item.at(8 + 1 + 2 + 32); }
// The datagram counter is found relative to the unencrypted header, so callers must pass that
// header's length.
uint8_t datagram_counter(const Bytes& item, size_t header_len) { return item.at(header_len + 8); }

// Each create call with the same master key must draw new keying material, so round two's material
// must differ from round one's. Within a round, messages, user data and datagrams each keep their
// own counter starting at 1.
TEST(OwnKey, FreshKeysDifferAndEveryKindStartsAtOne) {
  const auto master = fixed_master(1);
  const Bytes dgram = audio_datagram(bytes_of("opus"));
  const size_t dgram_header = 14;  // type byte and media header of audio_datagram
  Bytes first_material;
  for (int round = 0; round < 2; ++round) {
    auto enc = Encryption::create(master);
    ASSERT_TRUE(enc);
    const Bytes material(enc->own_key()->keying_material().begin(), enc->own_key()->keying_material().end());
    ASSERT_EQ(material.size(), kKeyingMaterialSize);
    if (round == 0) first_material = material;
    else EXPECT_NE(material, first_material);

    // Kinds count separately whatever the order.
    auto m1 = enc->encrypt_message(bytes_of("a"));
    auto d1 = enc->encrypt_datagram(dgram);
    auto m2 = enc->encrypt_message(bytes_of("b"));
    auto u1 = enc->encrypt_user_data(bytes_of("c"));
    auto d2 = enc->encrypt_datagram(dgram);
    ASSERT_TRUE(m1 && d1 && m2 && u1 && d2);
    EXPECT_EQ(message_counter(*m1), 1);
    EXPECT_EQ(datagram_counter(*d1, dgram_header), 1);
    EXPECT_EQ(message_counter(*m2), 2);
    EXPECT_EQ(user_data_counter(*u1), 1);
    EXPECT_EQ(datagram_counter(*d2, dgram_header), 2);
    EXPECT_EQ(ByteView(*u1).subspan(11, 32).size(), 32u);
    EXPECT_TRUE(std::equal(material.begin(), material.end(), u1->begin() + 11));
    // Usage counts every encryption across all kinds: 2 messages + 1 user data + 2 datagrams = 5.
    EXPECT_EQ(enc->own_key()->usage_count(), 5u);
    // Ciphertext plus tag: 1 + 1 + 1 bytes of messages and user data, and two datagram contents.
    const uint64_t content = dgram.size() - dgram_header;
    // Only ciphertext plus tag is counted, so the 14-byte datagram header is left out of each
    // datagram's share.
    EXPECT_EQ(enc->own_key()->usage_bytes(), 3 * (1 + kTagSize) + 2 * (content + kTagSize));
  }
}

// Each case injects a count and a byte total, then encrypts one message, so the limit is checked
// both before and after a single step.
TEST(OwnKey, WornOutAtOneMillionEncryptionsOrTwoGigabytes) {
  struct Case {
    const char* name;
    uint64_t count;
    uint64_t bytes;
    size_t plaintext;
    bool worn_before;
    bool worn_after;
  };
  // A 4-byte message adds 4 + kTagSize to the byte total. The two byte cases start one byte apart
  // and end at 2^31 - 1 and 2^31, as their names state, so the second one crosses the limit.
  const Case cases[] = {
      {"count 999,998 -> 999,999", 999'998, 0, 4, false, false},
      {"count 999,999 -> 1,000,000", 999'999, 0, 4, false, true},
      {"bytes to 2^31 - 1", 0, 2'147'483'647ull - 20, 4, false, false},
      {"bytes to 2^31", 0, 2'147'483'647ull - 19, 4, false, true},
      {"already worn by count", 1'000'000, 0, 0, true, true},
  };
  const auto master = fixed_master(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Encryption enc(OwnKey::with_keying_material(*master, fixed_material(1)));
    enc.own_key()->set_state_for_testing({0, 0, 0}, c.count, c.bytes);
    EXPECT_EQ(enc.is_worn_out(), c.worn_before);
    // Encryption still succeeds in the already-worn case, so wearing out is only reported, not
    // refused here.
    ASSERT_TRUE(enc.encrypt_message(Bytes(c.plaintext, 0x55)));
    EXPECT_EQ(enc.is_worn_out(), c.worn_after);
  }
  // Any kind counts towards the limit.
  Encryption enc(OwnKey::with_keying_material(*master, fixed_material(1)));
  enc.own_key()->set_state_for_testing({0, 0, 0}, 999'999, 0);
  // A datagram pushes the count from 999,999 to 1,000,000 just as a message does.
  ASSERT_TRUE(enc.encrypt_datagram(audio_datagram(bytes_of("x"))));
  EXPECT_TRUE(enc.is_worn_out());
}

TEST(Encryption, OffCopiesEverythingUnchanged) {
  Encryption off;
  EXPECT_FALSE(off.enabled());
  // The inputs include an empty item and a media datagram; all three kinds must return each one
  // unchanged.
  const Bytes items[] = {{}, bytes_of("plain"), audio_datagram(bytes_of("x")), {0x80, 1}};
  for (const Bytes& in : items) {
    EXPECT_EQ(*off.encrypt_message(in), in);
    EXPECT_EQ(*off.encrypt_user_data(in), in);
    EXPECT_EQ(*off.encrypt_datagram(in), in);
  }
  // A null master key is not an error: create succeeds and encryption is off.
  auto none = Encryption::create(nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->enabled());
}

TEST(Encryption, ChangeMasterKeyMakesNewKeyOrTurnsOff) {
  auto enc = Encryption::create(fixed_master(3));
  ASSERT_TRUE(enc);
  ASSERT_TRUE(enc->encrypt_message(bytes_of("m")));
  const Bytes before(enc->own_key()->keying_material().begin(), enc->own_key()->keying_material().end());
  ASSERT_TRUE(enc->change_master_key(fixed_master(4)));
  ASSERT_TRUE(enc->enabled());
  EXPECT_FALSE(std::equal(before.begin(), before.end(), enc->own_key()->keying_material().begin()));
  // Changing the master key replaces the own key, so counters and usage restart at zero and the
  // next message counter is 1.
  EXPECT_EQ(enc->own_key()->counter(DataKind::Message), 0u);
  EXPECT_EQ(enc->own_key()->usage_count(), 0u);
  EXPECT_EQ(message_counter(*enc->encrypt_message(bytes_of("m"))), 1);
  // Changing to a null key turns encryption off, after which items are copied unchanged.
  ASSERT_TRUE(enc->change_master_key(nullptr));
  EXPECT_FALSE(enc->enabled());
  EXPECT_EQ(*enc->encrypt_message(bytes_of("m")), bytes_of("m"));
}

TEST(Encryption, TooSmallOutputIsInvalidFormatAndCountsNothing) {
  Encryption enc(OwnKey::with_keying_material(*fixed_master(5), fixed_material(2)));
  const Bytes pt = bytes_of("hello");
  // With the 5-byte plaintext this buffer is one byte smaller than the item needs; the failed call
  // must not use up a counter value or add usage.
  Bytes out(8 + 1 + 1 + 2 + pt.size() + kTagSize - 1);  // one short
  auto r = enc.encrypt_message(pt, MutableByteView(out));
  EXPECT_EQ(err_text(r), "invalid format");
  EXPECT_EQ(enc.own_key()->counter(DataKind::Message), 0u);
  EXPECT_EQ(enc.own_key()->usage_count(), 0u);
  out.push_back(0);
  auto ok = enc.encrypt_message(pt, MutableByteView(out));
  ASSERT_TRUE(ok);
  // The buffer overload returns the number of bytes written, which now fills the buffer exactly.
  EXPECT_EQ(*ok, out.size());
}

TEST(KeyingMaterial, UnpackNeedsTheRightMasterKey) {
  const auto master = fixed_master(6);
  Encryption enc(OwnKey::with_keying_material(*master, fixed_material(3)));
  const Bytes ud = *enc.encrypt_user_data(bytes_of("\x81\xA1" "a\x01"));
  const ByteView material = enc.own_key()->keying_material();
  KeyingMaterial km(Bytes(material.begin(), material.end()), ud);

  // A null master key is reported first; a wrong key fails authentication instead of being taken
  // as a format error.
  EXPECT_EQ(err_text(km.unpack(nullptr)), "missing master key to decrypt data");
  EXPECT_EQ(err_text(km.unpack(fixed_master(7).get())), "data authentication failed");
  auto ok = km.unpack(master.get());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->user_data, bytes_of("\x81\xA1" "a\x01"));
  // Unpacking does not consult the replay window: it works any number of times.
  EXPECT_TRUE(km.unpack(master.get()));
}

TEST(DecryptionKey, UnchangedKeyingMaterialKeepsReplayState) {
  const auto master = fixed_master(8);
  Encryption enc(OwnKey::with_keying_material(*master, fixed_material(4)));
  Decryption dec(master);
  // The user-data item carries the sender's keying material, so it is decrypted for peer 3 before
  // any datagram from that peer.
  ASSERT_TRUE(dec.decrypt_user_data(3, *enc.encrypt_user_data(bytes_of("\xC0"))));
  const Bytes d1 = *enc.encrypt_datagram(audio_datagram(bytes_of("one")));
  ASSERT_TRUE(dec.decrypt_datagram(3, d1));
  // The same peer re-sends its user data with the same keying material: replay state stays.
  ASSERT_TRUE(dec.decrypt_user_data(3, *enc.encrypt_user_data(bytes_of("\xC0"))));
  // The repeated user data had the same material, so the datagram with counter 1 is now a replay.
  EXPECT_EQ(err_text(dec.decrypt_datagram(3, d1)), "data has been replayed, or is outside of the replay window");

  // New keying material from the same password: a new key with fresh windows. The old
  // datagram (counter 1 under the old key) no longer authenticates.
  ASSERT_TRUE(enc.change_master_key(master));
  ASSERT_TRUE(dec.decrypt_user_data(3, *enc.encrypt_user_data(bytes_of("\xC0"))));
  // Same password but new material means a new key, so the old datagram fails authentication
  // instead of hitting the replay check.
  EXPECT_EQ(err_text(dec.decrypt_datagram(3, d1)), "data authentication failed");
  EXPECT_TRUE(dec.decrypt_datagram(3, *enc.encrypt_datagram(audio_datagram(bytes_of("two")))));
}

TEST(MasterKey, SharedAndComparedByBytes) {
  const auto a = fixed_master(9);
  const auto b = fixed_master(9);
  const auto c = fixed_master(10);
  EXPECT_TRUE(same_master_key(a, b));
  EXPECT_FALSE(same_master_key(a, c));
  EXPECT_FALSE(same_master_key(a, nullptr));
  // Two null keys count as the same key.
  EXPECT_TRUE(same_master_key(nullptr, nullptr));
  // The empty password is a password: it gives a key and turns encryption on.
  auto empty = MasterKey::generate(std::string_view(""));
  auto enc = Encryption::create(empty);
  ASSERT_TRUE(enc);
  EXPECT_TRUE(enc->enabled());
}

}  // namespace
