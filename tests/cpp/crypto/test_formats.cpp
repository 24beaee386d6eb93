// Encrypted formats and the per-peer table: error texts, header rules, datagram types,
// tampering, truncation, peer states across user data and master key changes, and the
// "PeerChanged" event text.
#include <map>

#include "crypto/helpers.hpp"

namespace {

using namespace velk::crypto;
using namespace crypto_test;

constexpr const char* kReplayed = "data has been replayed, or is outside of the replay window";

TEST(CryptoError, Texts) {
  const std::pair<CryptoError, const char*> cases[] = {
      {CryptoError::InvalidFormat, "invalid format"},
      {CryptoError::UnexpectedEnd, "unexpected end of data"},
      {CryptoError::RandomFailure, "failed to get randomized value"},
      {CryptoError::AuthenticationFailed, "data authentication failed"},
      {CryptoError::Replayed, kReplayed},
      {CryptoError::UnencryptedInEncryptedRoom, "received unecrypted data in an encrypted room"},
      {CryptoError::EncryptedInUnencryptedRoom, "received encrypted data in an unencrypted room"},
      {CryptoError::MissingMasterKey, "missing master key to decrypt data"},
      {CryptoError::MissingPeerKey, "missing peer key to decrypt data"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(error_message(e), text);
}

TEST(CryptoFormat, NonceLayout) {
  EXPECT_EQ(to_hex(make_nonce(0x01020304, DataKind::Datagram)), "040302010001000000000000");
  EXPECT_EQ(to_hex(make_nonce(1, DataKind::UserData)), "010000000002000000000000");
  EXPECT_EQ(to_hex(make_nonce(0xFFFFFFFF, DataKind::Message)), "ffffffff0003000000000000");
}

TEST(CryptoFormat, ReadHeader) {
  const Bytes magic(kEncryptedMessageMagic.begin(), kEncryptedMessageMagic.end());
  auto with = [&](std::initializer_list<uint8_t> tail) {
    Bytes b = magic;
    b.insert(b.end(), tail);
    return b;
  };
  struct Case {
    const char* name;
    Bytes data;
    uint32_t count;
    const char* result;  // "plain", "encrypted" or an error text
  };
  const Case cases[] = {
      {"empty", {}, 2, "plain"},
      {"seven magic bytes", Bytes(magic.begin(), magic.begin() + 7), 2, "plain"},
      {"other version", {0x56, 0x45, 0x4C, 0x4B, 0x02, 0x51, 0x6F, 0x78, 0x92}, 2, "plain"},
      {"magic alone", magic, 2, "invalid format"},
      {"fixarray 2", with({0x92}), 2, "encrypted"},
      {"array16 of 3", with({0xDC, 0x00, 0x03}), 3, "encrypted"},
      {"array32 of 2", with({0xDD, 0, 0, 0, 2}), 2, "encrypted"},
      {"wrong count", with({0x93}), 2, "invalid format"},
      {"not an array", with({0x82}), 2, "invalid format"},
      {"truncated array16", with({0xDC, 0x00}), 2, "invalid format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_header(c.data, c.count);
    const std::string got = !r ? err_text(r) : (r->encrypted ? "encrypted" : "plain");
    EXPECT_EQ(got, c.result);
  }
}

TEST(CryptoFormat, SkipObjects) {
  struct Case {
    const char* name;
    Bytes data;
    uint64_t n;
    long consumed;  // -1: invalid format
  };
  const Case cases[] = {
      {"two fixints", {0x01, 0x02, 0x03}, 2, 2},
      {"nested containers", {0x92, 0x81, 0xA1, 'k', 0x93, 1, 2, 3, 0xC4, 2, 9, 9, 0xFF}, 1, 12},
      {"ext and floats", {0xD4, 1, 2, 0xC7, 2, 5, 1, 1, 0xCA, 0, 0, 0, 0, 0xCB, 0, 0, 0, 0, 0, 0, 0, 0}, 4, 22},
      {"never-used marker", {0x01, 0xC1}, 2, -1},
      {"truncated value", {0xCD, 0x01}, 1, -1},
      {"length past the end", {0xC4, 0x05, 1, 2}, 1, -1},
      {"array count past the end", {0x95, 1, 2}, 1, -1},
      {"map counts twice", {0x82, 1, 2, 3}, 1, -1},
      {"huge map32", {0xDF, 0xFF, 0xFF, 0xFF, 0xFF, 1}, 1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(c.data);
    auto res = skip_objects(r, c.n);
    if (c.consumed < 0) {
      EXPECT_EQ(err_text(res), "invalid format");
      EXPECT_EQ(r.position(), 0u);
    } else {
      ASSERT_TRUE(res);
      EXPECT_EQ(r.position(), static_cast<size_t>(c.consumed));
    }
  }
}

TEST(CryptoFormat, ReadBytes) {
  Bytes ok{0xC4, 0x02, 7, 8, 9};
  Reader r(ok);
  auto b = read_bytes(r);
  ASSERT_TRUE(b);
  EXPECT_EQ(to_hex(*b), "0708");
  Bytes no_header{0xA2, 7, 8};
  Reader r2(no_header);
  EXPECT_EQ(err_text(read_bytes(r2)), "invalid format");
  Bytes short_data{0xC5, 0x00, 0x04, 1, 2};
  Reader r3(short_data);
  EXPECT_EQ(err_text(read_bytes(r3)), "unexpected end of data");
}

// A sender and a receiver sharing a master key; the receiver knows the sender as peer 7.
struct Pair {
  MasterKeyRef master = fixed_master(20);
  Encryption sender{OwnKey::with_keying_material(*master, fixed_material(9))};
  Decryption receiver{master};
  static constexpr uint32_t kPeer = 7;

  Pair() { EXPECT_TRUE(receiver.decrypt_user_data(kPeer, *sender.encrypt_user_data(bytes_of("\x90")))); }
  const DecryptionKey& key() const { return std::get<PeerKey::Keyed>(receiver.peer(kPeer)->state).key; }
};

TEST(CryptoFormat, MaximalOverheads) {
  const auto master = fixed_master(21);
  Encryption enc(OwnKey::with_keying_material(*master, fixed_material(1)));
  // Largest counter and bin32 lengths.
  enc.own_key()->set_state_for_testing({0xFFFFFFFE, 0xFFFFFFFE, 0xFFFFFFFE}, 0, 0);
  const Bytes big(70000, 0x42);
  EXPECT_EQ(enc.encrypt_message(big)->size(), big.size() + kMessageOverhead);
  EXPECT_EQ(enc.encrypt_user_data(big)->size(), big.size() + kUserDataOverhead);
  const Bytes header{0x01, 0x00, 0x90};  // audio, peer 0, no positions
  Bytes d = header;
  d.insert(d.end(), big.begin(), big.end());
  EXPECT_EQ(enc.encrypt_datagram(d)->size(), d.size() + kDatagramOverhead);
}

TEST(CryptoDatagram, TypesAndHeaders) {
  Pair p;
  Decryption plain_room;  // no master key
  struct Case {
    const char* name;
    Bytes d;
    const char* encrypt;  // "same", "changed" or error text
  };
  const Case cases[] = {
      {"empty", {}, "invalid format"},
      {"type byte 0x80", {0x80, 0x00, 0x90}, "invalid format"},
      {"type byte 0xFF", {0xFF}, "invalid format"},
      {"media", {0x00, 0x05, 0x91, 0x94, 1, 2, 3, 4}, "same"},
      {"media, garbage", {0x00, 0xC1}, "same"},
      {"socket", {0x02, 0xCE, 0, 1, 0, 0, 0, 0, 'h', 'i'}, "same"},
      {"audio", audio_datagram(bytes_of("payload")), "changed"},
      {"audio without content", {0x01, 0x00, 0x90}, "changed"},
      {"audio, header cut", {0x01, 0x00}, "invalid format"},
      {"audio, 0xC1 in header", {0x01, 0xC1, 0x90}, "invalid format"},
      {"unknown type", {0x05, 0xD0, 0xF9, 0x92, 0x92, 2, 1, 0x94, 63, 1, 2, 3, 0xAA}, "changed"},
      {"unknown type, 5-element position", {0x05, 0x00, 0x91, 0x95, 1, 2, 3, 4, 5}, "invalid format"},
      {"unknown type, text in position", {0x05, 0x00, 0x91, 0x91, 0xA1, 'x'}, "invalid format"},
      {"unknown type, no integer", {0x7F, 0x90}, "invalid format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto enc = p.sender.encrypt_datagram(c.d);
    const std::string expected = c.encrypt;
    if (expected == "same" || expected == "changed") {
      ASSERT_TRUE(enc) << err_text(enc);
      EXPECT_EQ(*enc == c.d, expected == "same");
      // Media and socket datagrams pass unchanged into both rooms.
      auto dec = p.receiver.decrypt_datagram(Pair::kPeer, *enc);
      ASSERT_TRUE(dec) << err_text(dec);
      EXPECT_EQ(*dec, c.d);
      if (expected == "same") {
        EXPECT_EQ(*plain_room.decrypt_datagram(Pair::kPeer, c.d), c.d);
      }
    } else {
      EXPECT_EQ(err_text(enc), expected);
    }
  }
  EXPECT_EQ(err_text(p.receiver.decrypt_datagram(Pair::kPeer, Bytes{})), "invalid format");
  EXPECT_EQ(err_text(plain_room.decrypt_datagram(Pair::kPeer, Bytes{0x90})), "invalid format");
}

TEST(CryptoDatagram, ReceiverRules) {
  Pair p;
  const Bytes plain = audio_datagram(bytes_of("voice"));
  const Bytes enc = *p.sender.encrypt_datagram(plain);
  // Encrypted items of this layout: the header, then 81 06 93 CE "VELK", then counter and bin.
  const size_t bin_at = 14 + 8 + 1;
  ASSERT_EQ(enc[bin_at], 0xC4);

  Decryption plain_room;
  EXPECT_EQ(*plain_room.decrypt_datagram(1, plain), plain);
  EXPECT_EQ(err_text(plain_room.decrypt_datagram(1, enc)), "missing peer key to decrypt data");
  EXPECT_EQ(err_text(p.receiver.decrypt_datagram(1, enc)), "missing peer key to decrypt data");
  EXPECT_EQ(err_text(p.receiver.decrypt_datagram(Pair::kPeer, plain)), "received unecrypted data in an encrypted room");
  EXPECT_EQ(err_text(p.receiver.decrypt_datagram(Pair::kPeer, Bytes{0x01, 0xCE, 0, 0})), "invalid format");

  Bytes longer = enc;
  longer[bin_at + 1] += 1;  // bin length one larger than what follows
  EXPECT_EQ(err_text(p.receiver.decrypt_datagram(Pair::kPeer, longer)), "invalid format");
  Bytes shorter = enc;
  shorter[bin_at + 1] -= 1;
  EXPECT_EQ(err_text(p.receiver.decrypt_datagram(Pair::kPeer, shorter)), "invalid format");
  Bytes flipped = enc;
  flipped[flipped.size() - kTagSize - 1] ^= 0x01;  // last ciphertext byte
  EXPECT_EQ(err_text(p.receiver.decrypt_datagram(Pair::kPeer, flipped)), "data authentication failed");
  Bytes small_bin = enc;  // a bin shorter than a tag
  small_bin.resize(bin_at + 2 + 15);
  small_bin[bin_at + 1] = 15;
  EXPECT_EQ(err_text(p.receiver.decrypt_datagram(Pair::kPeer, small_bin)), "invalid format");
  Bytes negative_counter = enc;
  negative_counter[bin_at - 1] = 0xFF;  // negative fixint
  EXPECT_EQ(err_text(p.receiver.decrypt_datagram(Pair::kPeer, negative_counter)), "invalid format");

  EXPECT_EQ(*p.receiver.decrypt_datagram(Pair::kPeer, enc), plain);
  EXPECT_EQ(err_text(p.receiver.decrypt_datagram(Pair::kPeer, enc)), kReplayed);
}

// Every single-bit flip of an encrypted item is refused and leaves every replay window as it
// was; the untouched item still decrypts afterwards. Flips of a datagram's type byte to media
// (0) or socket (2) are the exception: those types travel unchanged by design.
TEST(CryptoTamper, EveryBitFlipIsRefused) {
  Pair p;
  const Bytes dgram = *p.sender.encrypt_datagram(audio_datagram(bytes_of("some voice payload")));
  const Bytes msg = *p.sender.encrypt_message(bytes_of("\x92\xA5hello\x01"));
  const uint64_t dgram_base = p.key().window(DataKind::Datagram).base();
  const uint64_t msg_base = p.key().window(DataKind::Message).base();
  for (size_t i = 0; i < dgram.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes t = dgram;
      t[i] ^= static_cast<uint8_t>(1u << bit);
      auto r = p.receiver.decrypt_datagram(Pair::kPeer, t);
      if (i == 0 && (t[0] == 0 || t[0] == 2)) {
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, t);  // passed on unchanged, never decrypted
        continue;
      }
      ASSERT_FALSE(r) << "byte " << i << " bit " << bit;
    }
  }
  for (size_t i = 0; i < msg.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes t = msg;
      t[i] ^= static_cast<uint8_t>(1u << bit);
      ASSERT_FALSE(p.receiver.decrypt_message(Pair::kPeer, t)) << "byte " << i << " bit " << bit;
    }
  }
  EXPECT_EQ(p.key().window(DataKind::Datagram).base(), dgram_base);
  EXPECT_EQ(p.key().window(DataKind::Message).base(), msg_base);
  EXPECT_TRUE(p.receiver.decrypt_datagram(Pair::kPeer, dgram));
  EXPECT_TRUE(p.receiver.decrypt_message(Pair::kPeer, msg));

  // User data: each flip refused (a fresh receiver per flip, since refusals change the entry).
  const Bytes ud = *p.sender.encrypt_user_data(bytes_of("\x81\xA1x\x05"));
  for (size_t i = 0; i < ud.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      Decryption fresh(p.master);
      Bytes t = ud;
      t[i] ^= static_cast<uint8_t>(1u << bit);
      ASSERT_FALSE(fresh.decrypt_user_data(Pair::kPeer, t)) << "byte " << i << " bit " << bit;
      EXPECT_EQ(fresh.get_peer_status(Pair::kPeer), PeerStatus::PasswordMismatch);
    }
  }
}

TEST(CryptoTamper, EveryTruncationIsRefused) {
  Pair p;
  const Bytes dgram = *p.sender.encrypt_datagram(audio_datagram(bytes_of("voice")));
  const Bytes msg = *p.sender.encrypt_message(bytes_of("message"));
  const Bytes ud = *p.sender.encrypt_user_data(bytes_of("user data"));
  for (size_t n = 0; n < dgram.size(); ++n) {
    auto r = p.receiver.decrypt_datagram(Pair::kPeer, ByteView(dgram).first(n));
    ASSERT_FALSE(r) << n;
    // Once the encrypted content is recognised, a cut is a format error.
    if (n >= 14 + 8) {
      EXPECT_EQ(err_text(r), "invalid format") << n;
    }
  }
  for (size_t n = 0; n < msg.size(); ++n) {
    auto r = p.receiver.decrypt_message(Pair::kPeer, ByteView(msg).first(n));
    ASSERT_FALSE(r) << n;
    if (n >= 8) {
      EXPECT_EQ(err_text(r), "invalid format") << n;
    }
  }
  for (size_t n = 9; n < ud.size(); ++n) {
    Decryption fresh(p.master);
    auto r = fresh.decrypt_user_data(Pair::kPeer, ByteView(ud).first(n));
    ASSERT_FALSE(r) << n;
    const std::string text = err_text(r);
    EXPECT_TRUE(text == "invalid format" || text == "unexpected end of data") << n << ": " << text;
    if (n > 11 && n < 11 + 32) {
      EXPECT_EQ(text, "unexpected end of data") << n;  // inside the keying material
    }
  }
  EXPECT_TRUE(p.receiver.decrypt_datagram(Pair::kPeer, dgram));
  EXPECT_TRUE(p.receiver.decrypt_message(Pair::kPeer, msg));
}

TEST(CryptoMessage, ReceiverRules) {
  Pair p;
  const Bytes plain = bytes_of("\xA4text");
  const Bytes enc = *p.sender.encrypt_message(plain);
  Decryption plain_room;
  ASSERT_TRUE(plain_room.decrypt_user_data(8, bytes_of("\xC0")));  // peer 8 is Plain

  // Peer id 0 (the server): passes unchanged, encrypted or not.
  EXPECT_EQ(*p.receiver.decrypt_message(0, enc), enc);
  EXPECT_EQ(*p.receiver.decrypt_message(0, plain), plain);
  // Unknown peer.
  EXPECT_EQ(err_text(p.receiver.decrypt_message(99, plain)), "missing peer key to decrypt data");
  EXPECT_EQ(err_text(p.receiver.decrypt_message(99, enc)), "missing peer key to decrypt data");
  // Plain peer: plain passes, encrypted has no key.
  EXPECT_EQ(*plain_room.decrypt_message(8, plain), plain);
  EXPECT_EQ(err_text(plain_room.decrypt_message(8, enc)), "missing peer key to decrypt data");
  // Keyed peer: plain is refused, encrypted decrypts once; messages must increase.
  EXPECT_EQ(err_text(p.receiver.decrypt_message(Pair::kPeer, plain)), "missing peer key to decrypt data");
  const Bytes enc2 = *p.sender.encrypt_message(plain);
  EXPECT_EQ(*p.receiver.decrypt_message(Pair::kPeer, enc2), plain);
  EXPECT_EQ(err_text(p.receiver.decrypt_message(Pair::kPeer, enc)), kReplayed);
  EXPECT_EQ(err_text(p.receiver.decrypt_message(Pair::kPeer, enc2)), kReplayed);
}

TEST(CryptoUserData, PlainAndEncryptedInBothKindsOfRoom) {
  const auto master = fixed_master(30);
  Encryption sender(OwnKey::with_keying_material(*master, fixed_material(5)));
  const Bytes plain = bytes_of("\x81\xA1" "a\x01");
  const Bytes enc = *sender.encrypt_user_data(plain);

  Decryption room(master);
  EXPECT_EQ(err_text(room.decrypt_user_data(1, plain)), "received unecrypted data in an encrypted room");
  EXPECT_EQ(room.get_peer_status(1), PeerStatus::PasswordMismatch);
  EXPECT_EQ(*room.decrypt_user_data(1, enc), plain);
  EXPECT_EQ(room.get_peer_status(1), PeerStatus::Encrypted);
  // Back to plain: the key is dropped.
  EXPECT_FALSE(room.decrypt_user_data(1, plain));
  EXPECT_TRUE(room.peer(1)->is_plain());

  Decryption open_room;
  EXPECT_EQ(*open_room.decrypt_user_data(2, plain), plain);
  EXPECT_EQ(open_room.get_peer_status(2), PeerStatus::Unencrypted);
  EXPECT_EQ(err_text(open_room.decrypt_user_data(2, enc)), "received encrypted data in an unencrypted room");
  EXPECT_EQ(open_room.get_peer_status(2), PeerStatus::PasswordMismatch);
  EXPECT_TRUE(open_room.peer(2)->is_mismatch());

  // A malformed header changes nothing in the entry.
  Bytes bad(kEncryptedMessageMagic.begin(), kEncryptedMessageMagic.end());
  bad.push_back(0x92);
  EXPECT_EQ(err_text(room.decrypt_user_data(3, bad)), "invalid format");
  EXPECT_EQ(room.get_peer_status(3), PeerStatus::PasswordMismatch);  // created as Plain
  EXPECT_EQ(err_text(open_room.decrypt_user_data(2, bad)), "invalid format");
  EXPECT_TRUE(open_room.peer(2)->is_mismatch());
}

TEST(CryptoUserData, CountersStrictlyIncreaseAndReplayMismatches) {
  const auto master = fixed_master(31);
  Encryption sender(OwnKey::with_keying_material(*master, fixed_material(6)));
  Decryption room(master);
  std::map<uint32_t, Bytes> items;
  for (uint32_t c = 1; c <= 7; ++c) items[c] = *sender.encrypt_user_data(bytes_of("\xC0"));
  ASSERT_TRUE(room.decrypt_user_data(4, items[5]));
  ASSERT_TRUE(room.decrypt_user_data(4, items[7]));
  // The last accepted user data again (the service repeats it when someone rejoins): it
  // announces nothing new and is accepted.
  EXPECT_TRUE(room.decrypt_user_data(4, items[7]));
  EXPECT_EQ(room.get_peer_status(4), PeerStatus::Encrypted);
  // Older user data of the same key is a replay, and stays one however the peer's entry is
  // reset: the key's state only moves forward.
  EXPECT_EQ(err_text(room.decrypt_user_data(4, items[6])), kReplayed);
  EXPECT_EQ(room.get_peer_status(4), PeerStatus::PasswordMismatch);
  EXPECT_EQ(err_text(room.decrypt_user_data(4, items[6])), kReplayed);
  room.peer_left(4);
  EXPECT_EQ(err_text(room.decrypt_user_data(4, items[1])), kReplayed);
  room.room_left();
  EXPECT_EQ(err_text(room.decrypt_user_data(9, items[6])), kReplayed);
  EXPECT_TRUE(room.decrypt_user_data(4, items[7]));
  EXPECT_EQ(room.replay_state_count(), 1u);
}

// A hostile service records a peer's user data and datagrams, then makes the room forget the
// peer (a forged "PeerLeft", the room's own reconnect) and offers the recordings again, under
// the same or another peer id: nothing recorded decrypts a second time, while the peer's new
// datagrams still do.
TEST(CryptoReplay, SurvivesEveryReset) {
  const auto master = fixed_master(33);
  Encryption sender(OwnKey::with_keying_material(*master, fixed_material(8)));
  const Bytes ud = *sender.encrypt_user_data(bytes_of("\xC0"));
  std::vector<Bytes> recorded;
  for (int i = 0; i < 20; ++i) recorded.push_back(*sender.encrypt_datagram(audio_datagram(bytes_of("voice"))));

  Decryption room(master);
  ASSERT_TRUE(room.decrypt_user_data(5, ud));
  for (const auto& d : recorded) ASSERT_TRUE(room.decrypt_datagram(5, d));

  const struct {
    const char* reset;
    uint32_t peer_id;
  } cases[] = {{"peer left", 5}, {"room left", 5}, {"peer left, other id", 6}, {"nothing, other id", 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reset);
    if (std::string_view(c.reset).starts_with("peer left")) room.peer_left(5);
    if (std::string_view(c.reset).starts_with("room left")) room.room_left();
    ASSERT_TRUE(room.decrypt_user_data(c.peer_id, ud));
    EXPECT_EQ(room.get_peer_status(c.peer_id), PeerStatus::Encrypted);
    for (const auto& d : recorded) EXPECT_EQ(err_text(room.decrypt_datagram(c.peer_id, d)), kReplayed);
  }
  ASSERT_TRUE(room.decrypt_user_data(5, ud));
  EXPECT_TRUE(room.decrypt_datagram(5, *sender.encrypt_datagram(audio_datagram(bytes_of("new")))));

  // The peer renews its key: the old one never comes back, whatever id it is offered under.
  Encryption renewed(OwnKey::with_keying_material(*master, fixed_material(9)));
  ASSERT_TRUE(room.decrypt_user_data(5, *renewed.encrypt_user_data(bytes_of("\xC0"))));
  for (uint32_t id : {5u, 6u, 8u}) {
    room.peer_left(id);
    EXPECT_EQ(err_text(room.decrypt_user_data(id, ud)), kReplayed) << id;
  }
  ASSERT_TRUE(room.decrypt_user_data(5, *renewed.encrypt_user_data(bytes_of("\xC0"))));

  // A password change and back re-keys the peers: their replay state goes along.
  const auto other = fixed_master(34);
  room.change_master_key(other, nullptr);
  room.change_master_key(master, nullptr);
  EXPECT_EQ(room.get_peer_status(5), PeerStatus::Encrypted);
  const Bytes fresh = *renewed.encrypt_datagram(audio_datagram(bytes_of("renewed")));
  EXPECT_TRUE(room.decrypt_datagram(5, fresh));
  EXPECT_EQ(err_text(room.decrypt_datagram(5, fresh)), kReplayed);
  for (const auto& d : recorded) EXPECT_FALSE(room.decrypt_datagram(5, d));
}

TEST(CryptoPeerTable, MasterKeyChanges) {
  const auto pw_a = fixed_master(40);
  const auto pw_b = fixed_master(41);
  Encryption peer_a(OwnKey::with_keying_material(*pw_a, fixed_material(10)));  // peer 1
  Encryption peer_b(OwnKey::with_keying_material(*pw_b, fixed_material(11)));  // peer 2
  Encryption peer_open;                                                        // peer 3
  const Bytes ud_a = bytes_of("\x81\xA1" "a\x01");
  const Bytes ud_b = bytes_of("\x81\xA1" "b\x02");

  Decryption me;  // starts without a password
  RecordingCallbacks cb;
  EXPECT_FALSE(me.decrypt_user_data(1, *peer_a.encrypt_user_data(ud_a)));
  EXPECT_FALSE(me.decrypt_user_data(2, *peer_b.encrypt_user_data(ud_b)));
  EXPECT_TRUE(me.decrypt_user_data(3, *peer_open.encrypt_user_data(bytes_of("\xC0"))));
  EXPECT_EQ(me.get_peer_status(1), PeerStatus::PasswordMismatch);
  EXPECT_EQ(me.get_peer_status(2), PeerStatus::PasswordMismatch);
  EXPECT_EQ(me.get_peer_status(3), PeerStatus::Unencrypted);

  // Password A: peer 1 recovers from its stored user data, without a new transmission.
  me.change_master_key(pw_a, &cb);
  EXPECT_EQ(me.get_peer_status(1), PeerStatus::Encrypted);
  EXPECT_EQ(me.get_peer_status(2), PeerStatus::PasswordMismatch);
  EXPECT_EQ(me.get_peer_status(3), PeerStatus::PasswordMismatch);  // plain peer in an encrypted room
  ASSERT_EQ(cb.user_data.size(), 1u);
  EXPECT_EQ(cb.user_data[0].first, 1u);
  EXPECT_EQ(cb.user_data[0].second, ud_a);
  EXPECT_EQ(*me.decrypt_datagram(1, *peer_a.encrypt_datagram(audio_datagram(bytes_of("v")))), audio_datagram(bytes_of("v")));

  // The same key again changes nothing (a byte-equal key counts as the same).
  me.change_master_key(fixed_master(40), &cb);
  EXPECT_EQ(cb.user_data.size(), 1u);
  EXPECT_EQ(me.get_peer_status(1), PeerStatus::Encrypted);

  // Password B: peer 1 becomes mismatched, peer 2 recovers.
  me.change_master_key(pw_b, &cb);
  EXPECT_EQ(me.get_peer_status(1), PeerStatus::PasswordMismatch);
  EXPECT_EQ(me.get_peer_status(2), PeerStatus::Encrypted);
  ASSERT_EQ(cb.user_data.size(), 2u);
  EXPECT_EQ(cb.user_data[1].first, 2u);
  EXPECT_EQ(cb.user_data[1].second, ud_b);

  // No password: keyed peers mismatch, plain peers are plain again.
  me.change_master_key(nullptr, &cb);
  EXPECT_EQ(me.get_peer_status(2), PeerStatus::PasswordMismatch);
  EXPECT_EQ(me.get_peer_status(3), PeerStatus::Unencrypted);
  EXPECT_EQ(cb.resends, 0);  // resending is the cipher's business, not the table's

  me.peer_left(2);
  EXPECT_EQ(me.get_peer_status(2), PeerStatus::Unknown);
  me.room_left();
  EXPECT_EQ(me.get_peer_status(1), PeerStatus::Unknown);
  EXPECT_EQ(me.get_peer_status(3), PeerStatus::Unknown);
  EXPECT_EQ(me.peer_count(), 0u);
  // Messages and datagrams never create entries.
  EXPECT_FALSE(me.decrypt_message(5, bytes_of("x")));
  EXPECT_TRUE(me.decrypt_datagram(5, audio_datagram(bytes_of("x"))));
  EXPECT_EQ(me.peer_count(), 0u);
}

TEST(CryptoEvent, CreateUpdateUserData) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* json;
  };
  Bytes deep_ok(1023, 0x91);
  deep_ok.push_back(0x90);  // 1024 levels
  Bytes deep_bad(1024, 0x91);
  deep_bad.push_back(0x90);  // 1025 levels
  const Case cases[] = {
      {"map", {0x81, 0xA1, 0x61, 0x01}, R"({"PeerChanged":{"peer_id":5,"user_data":{"a":1}}})"},
      {"never-used marker", {0xC1}, R"({"PeerChanged":{"peer_id":5,"user_data":[193]}})"},
      {"empty", {}, R"({"PeerChanged":{"peer_id":5,"user_data":[]}})"},
      {"bytes left over", {0x01, 0x02}, R"({"PeerChanged":{"peer_id":5,"user_data":[1,2]}})"},
      {"truncated", {0x92, 0x01}, R"({"PeerChanged":{"peer_id":5,"user_data":[146,1]}})"},
      {"nil", {0xC0}, R"({"PeerChanged":{"peer_id":5,"user_data":null}})"},
      {"scalars", {0x96, 0xC3, 0xFF, 0xD1, 0x80, 0x00, 0xCF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xCB, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0, 0xCA, 0x7F, 0xC0, 0, 0},
       R"({"PeerChanged":{"peer_id":5,"user_data":[true,-1,-32768,18446744073709551615,1.5,null]}})"},
      {"bin, bad text, ext", {0x93, 0xC4, 0x02, 0x00, 0xFF, 0xA2, 0xC3, 0x28, 0xD4, 0x05, 0x07},
       R"({"PeerChanged":{"peer_id":5,"user_data":[[0,255],[195,40],[5,[7]]]}})"},
      {"utf-8 text", {0xA3, 0xE2, 0x82, 0xAC}, "{\"PeerChanged\":{\"peer_id\":5,\"user_data\":\"\xE2\x82\xAC\"}}"},
      {"non-text key", {0x81, 0x01, 0x02}, R"({"PeerChanged":{"peer_id":5,"user_data":[129,1,2]}})"},
      {"keys sorted", {0x82, 0xA1, 'b', 0x01, 0xA1, 'a', 0x02}, R"({"PeerChanged":{"peer_id":5,"user_data":{"a":2,"b":1}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = create_update_user_data(5, c.bytes);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.json);
  }
  auto ok = create_update_user_data(4294967295u, deep_ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->substr(0, 50), R"({"PeerChanged":{"peer_id":4294967295,"user_data":[)");
  EXPECT_EQ(ok->find("145"), std::string::npos);
  auto bad = create_update_user_data(1, deep_bad);
  ASSERT_TRUE(bad);
  EXPECT_NE(bad->find("[145,145"), std::string::npos);
}

}  // namespace
