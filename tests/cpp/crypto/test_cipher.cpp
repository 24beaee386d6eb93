// The cipher of a room: the crypto core (CipherImpl) between two peers, event tracking,
// key renewal, binding, the registry and the state lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "crypto/cipher.hpp"
#include "helpers.hpp"

using namespace velk::crypto;
using namespace crypto_test;

namespace {

class CapturingContext : public CipherContext {
 public:
  std::vector<std::string> events;
  int resends = 0;
  void push_event(std::string text) override { events.push_back(std::move(text)); }
  void resend_user_data() override { ++resends; }
};

// The cores take datagrams after their session prefix (the room's business).
CryptoResult<Bytes> seal(CipherImpl& c, ByteView d) {
  Bytes out(d.size() + kDatagramOverhead);
  auto n = c.encrypt_datagram(d, MutableByteView(out));
  if (!n) return velk::Err(n.error());
  out.resize(*n);
  return out;
}
CryptoResult<Bytes> open(CipherImpl& c, uint32_t peer_id, ByteView d) {
  Bytes out(d.size());
  auto n = c.decrypt_datagram(peer_id, d, MutableByteView(out));
  if (!n) return velk::Err(n.error());
  out.resize(*n);
  return out;
}

// Two peers' cores: A is peer 1, B is peer 2.
struct Pair {
  RecordingCallbacks cb_a, cb_b;
  CipherImpl a, b;
  Pair(MasterKeyRef ka, MasterKeyRef kb)
      : a(std::move(*CipherImpl::create(cb_a, std::move(ka)))), b(std::move(*CipherImpl::create(cb_b, std::move(kb)))) {}
  // Each peer's user data reaches the other.
  void exchange_user_data() {
    auto ua = a.outgoing_user_data(bytes_of("\x81\xA1" "a\x01"));
    auto ub = b.outgoing_user_data(bytes_of("\x81\xA1" "b\x02"));
    ASSERT_TRUE(ua && ub);
    (void)b.incoming_user_data(1, *ua);
    (void)a.incoming_user_data(2, *ub);
  }
};

}  // namespace

TEST(Cipher, SamePasswordReadsEachOther) {
  Pair p(fixed_master(1), fixed_master(1));
  EXPECT_EQ(p.b.peer_status(1), PeerStatus::Unknown);
  p.exchange_user_data();
  EXPECT_EQ(p.a.peer_status(2), PeerStatus::Encrypted);
  EXPECT_EQ(p.b.peer_status(1), PeerStatus::Encrypted);

  for (const char* frame : {"opus frame", "another"}) {
    const Bytes d = audio_datagram(bytes_of(frame), 1);
    auto sealed = seal(p.a, d);
    ASSERT_TRUE(sealed) << err_text(sealed);
    EXPECT_LE(sealed->size(), d.size() + kDatagramOverhead);
    EXPECT_NE(*sealed, d);
    auto opened = open(p.b, 1, *sealed);
    ASSERT_TRUE(opened) << err_text(opened);
    EXPECT_EQ(*opened, d);
    EXPECT_FALSE(open(p.b, 1, *sealed)) << "replayed";
  }
  // Media (type 0) and socket (type 2) datagrams pass unchanged both ways.
  for (const Bytes& d : {Bytes{0x00, 0x07, 0x91, 0x91, 0x01}, Bytes{0x02, 0x05, 0x00, 0x00, 'x'}}) {
    EXPECT_EQ(*seal(p.a, d), d);
    EXPECT_EQ(*open(p.b, 1, d), d);
  }

  auto m = p.a.outgoing_message(bytes_of("\xA2hi"));
  ASSERT_TRUE(m);
  EXPECT_EQ(*p.b.incoming_message(1, *m), bytes_of("\xA2hi"));
  EXPECT_FALSE(p.b.incoming_message(2, *m)) << "another peer's key";
}

TEST(Cipher, DatagramWithoutContent) {
  Pair p(fixed_master(1), nullptr);
  // An empty datagram is invalid with a key; without a password everything leaves as it is.
  EXPECT_EQ(err_text(seal(p.a, Bytes{})), "invalid format");
  EXPECT_EQ(err_text(open(p.a, 2, Bytes{})), "invalid format");
  EXPECT_EQ(err_text(open(p.b, 1, Bytes{})), "invalid format");
  const Bytes d = audio_datagram(bytes_of("x"), 2);
  EXPECT_EQ(*seal(p.b, d), d);
}

TEST(Cipher, DifferentPasswordsMismatchAndDropEverything) {
  Pair p(fixed_master(1), fixed_master(2));
  p.exchange_user_data();
  EXPECT_EQ(p.a.peer_status(2), PeerStatus::PasswordMismatch);
  EXPECT_EQ(p.b.peer_status(1), PeerStatus::PasswordMismatch);
  const Bytes d = audio_datagram(bytes_of("x"), 1);
  EXPECT_FALSE(open(p.b, 1, *seal(p.a, d)));
  EXPECT_FALSE(p.b.incoming_message(1, *p.a.outgoing_message(bytes_of("\xC0"))));

  // B switches to A's password: A's stored user data is delivered again, B re-sends its own.
  ASSERT_TRUE(p.b.change_master_key(fixed_master(1)));
  EXPECT_EQ(p.b.peer_status(1), PeerStatus::Encrypted);
  ASSERT_EQ(p.cb_b.user_data.size(), 1u);
  EXPECT_EQ(p.cb_b.user_data[0], (std::pair<uint32_t, Bytes>{1, bytes_of("\x81\xA1" "a\x01")}));
  EXPECT_EQ(p.cb_b.resends, 1);
  EXPECT_FALSE(p.b.renewal_pending());
  // Until B's new user data arrives, A still cannot read B.
  EXPECT_FALSE(open(p.a, 2, *seal(p.b, audio_datagram(bytes_of("y"), 2))));
  (void)p.a.incoming_user_data(2, *p.b.outgoing_user_data(bytes_of("\xC0")));
  EXPECT_EQ(p.a.peer_status(2), PeerStatus::Encrypted);
  const Bytes e = audio_datagram(bytes_of("z"), 2);
  EXPECT_EQ(*open(p.a, 2, *seal(p.b, e)), e);

  // No password on B: B's data goes out plain and A calls that a mismatch.
  ASSERT_TRUE(p.b.change_master_key(nullptr));
  EXPECT_EQ(p.cb_b.resends, 2);
  EXPECT_FALSE(p.b.encryption().enabled());
  EXPECT_EQ(*p.b.outgoing_message(bytes_of("\xC0")), bytes_of("\xC0"));
  EXPECT_FALSE(p.a.incoming_user_data(2, *p.b.outgoing_user_data(bytes_of("\xC0"))));
  EXPECT_EQ(p.a.peer_status(2), PeerStatus::PasswordMismatch);
}

TEST(Cipher, EventsForgetPeers) {
  struct Case {
    const char* text;
    PeerStatus peer1, peer2;
  };
  const Case cases[] = {
      {R"({"PeerLeft":{"peer_id":1}})", PeerStatus::Unknown, PeerStatus::Encrypted},
      {R"({"RoomStatusChanged":{"message":"connection lost","status":"joining"}})", PeerStatus::Unknown, PeerStatus::Unknown},
      {R"({"RoomStatusChanged":{"message":"","status":"joined"}})", PeerStatus::Unknown, PeerStatus::Unknown},
      {R"({"RoomStatusChanged":{"message":"bye","status":"closed"}})", PeerStatus::Unknown, PeerStatus::Unknown},
      // Ignored: other events, malformed or incomplete ones, unknown statuses, non-JSON.
      {R"({"PeerChanged":{"peer_id":1,"user_data":null}})", PeerStatus::Encrypted, PeerStatus::Encrypted},
      {R"({"PeerJoined":{"peer_id":1}})", PeerStatus::Encrypted, PeerStatus::Encrypted},
      {R"({"PeerLeft":{"peer_id":-1}})", PeerStatus::Encrypted, PeerStatus::Encrypted},
      {R"({"PeerLeft":{"peer_id":4294967297}})", PeerStatus::Encrypted, PeerStatus::Encrypted},
      {R"({"PeerLeft":{}})", PeerStatus::Encrypted, PeerStatus::Encrypted},
      {R"({"RoomStatusChanged":{"message":"","status":"gone"}})", PeerStatus::Encrypted, PeerStatus::Encrypted},
      {R"({"RoomStatusChanged":{"status":"joined"}})", PeerStatus::Encrypted, PeerStatus::Encrypted},
      {R"("PeerLeft")", PeerStatus::Encrypted, PeerStatus::Encrypted},
      {"{not json", PeerStatus::Encrypted, PeerStatus::Encrypted},
  };
  for (const auto& c : cases) {
    RecordingCallbacks cb;
    auto me = std::move(*CipherImpl::create(cb, fixed_master(1)));
    Encryption peer(OwnKey::with_keying_material(*fixed_master(1), fixed_material(3)));
    ASSERT_TRUE(me.incoming_user_data(1, *peer.encrypt_user_data(bytes_of("\xC0"))));
    ASSERT_TRUE(me.incoming_user_data(2, *peer.encrypt_user_data(bytes_of("\xC0"))));
    me.on_event(c.text);
    EXPECT_EQ(me.peer_status(1), c.peer1) << c.text;
    EXPECT_EQ(me.peer_status(2), c.peer2) << c.text;
  }
}

TEST(Cipher, WornOutKeyIsRenewedThroughTheUserData) {
  Pair p(fixed_master(1), fixed_master(1));
  p.exchange_user_data();
  const Bytes old_material(p.a.encryption().own_key()->keying_material().begin(),
                           p.a.encryption().own_key()->keying_material().end());
  // One encryption short of the count limit.
  p.a.encryption().own_key()->set_state_for_testing({5, 5, 5}, kMaxUsageCount, 0);
  const Bytes d = audio_datagram(bytes_of("v"), 1);
  ASSERT_TRUE(seal(p.a, d));
  EXPECT_TRUE(p.a.renewal_pending());
  EXPECT_EQ(p.cb_a.resends, 1);
  // Still the old key until the user data goes out; no second request.
  ASSERT_TRUE(open(p.b, 1, *seal(p.a, d)));
  ASSERT_TRUE(p.a.outgoing_message(bytes_of("\xC0")));
  EXPECT_EQ(p.cb_a.resends, 1);

  auto ud = p.a.outgoing_user_data(bytes_of("\xC0"));
  ASSERT_TRUE(ud);
  EXPECT_FALSE(p.a.renewal_pending());
  auto* own = p.a.encryption().own_key();
  EXPECT_FALSE(std::equal(old_material.begin(), old_material.end(), own->keying_material().begin()));
  EXPECT_EQ(own->usage_count(), 1u);
  // B learns the new key from the user data and keeps reading A.
  ASSERT_TRUE(p.b.incoming_user_data(1, *ud));
  EXPECT_EQ(*open(p.b, 1, *seal(p.a, d)), d);

  // The byte limit counts too; a password change replaces the key without touching the flag.
  p.a.encryption().own_key()->set_state_for_testing({1, 1, 1}, 1, kMaxUsageBytes);
  ASSERT_TRUE(p.a.outgoing_message(bytes_of("\xC0")));
  EXPECT_TRUE(p.a.renewal_pending());
  EXPECT_EQ(p.cb_a.resends, 2);
  ASSERT_TRUE(p.a.change_master_key(fixed_master(7)));
  EXPECT_TRUE(p.a.renewal_pending());
  EXPECT_EQ(p.cb_a.resends, 3);
}

TEST(Cipher, BindsOnceAndReachesItsRoomThroughTheRegistry) {
  Cipher cipher;
  EXPECT_EQ(cipher.peer_status(5), PeerStatus::Unknown);
  EXPECT_EQ(cipher.master_key(), nullptr);
  cipher.set_password(bytes_of("pw"));  // unbound: only the key changes
  ASSERT_NE(cipher.master_key(), nullptr);
  EXPECT_TRUE(same_master_key(cipher.master_key(), MasterKey::generate(std::string_view("pw"))));

  auto first = cipher.bind();
  ASSERT_TRUE(first);
  auto again = cipher.bind();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "cipher is already bound to another room");
  Cipher other;
  auto second = other.bind();
  ASSERT_TRUE(second);
  EXPECT_GT(second->key, first->key);
  EXPECT_TRUE(first->state->with([](CipherImpl& impl) { return impl.encryption().enabled(); }).value());
  EXPECT_FALSE(second->state->with([](CipherImpl& impl) { return impl.encryption().enabled(); }).value());

  // A peer keyed under "pw"; then a password change with the room's context registered.
  auto ctx = std::make_shared<CapturingContext>();
  register_context(first->key, ctx);
  EXPECT_EQ(lookup_context(first->key), ctx);
  EXPECT_EQ(lookup_context(second->key), nullptr);
  Encryption peer_pw(OwnKey::with_keying_material(*cipher.master_key(), fixed_material(1)));
  const auto new_master = MasterKey::generate(std::string_view("new"));
  Encryption peer_new(OwnKey::with_keying_material(*new_master, fixed_material(2)));
  (void)first->state->with([&](CipherImpl& impl) {
    ASSERT_TRUE(impl.incoming_user_data(3, *peer_pw.encrypt_user_data(bytes_of("\x01"))));
    ASSERT_FALSE(impl.incoming_user_data(4, *peer_new.encrypt_user_data(bytes_of("\x02"))));
  });
  EXPECT_EQ(cipher.peer_status(3), PeerStatus::Encrypted);
  EXPECT_EQ(cipher.peer_status(4), PeerStatus::PasswordMismatch);
  cipher.set_password(bytes_of("new"));
  EXPECT_EQ(cipher.peer_status(3), PeerStatus::PasswordMismatch);
  EXPECT_EQ(cipher.peer_status(4), PeerStatus::Encrypted);
  EXPECT_EQ(ctx->resends, 1);
  ASSERT_EQ(ctx->events.size(), 1u);
  EXPECT_EQ(ctx->events[0], R"({"PeerChanged":{"peer_id":4,"user_data":2}})");

  // Unregistered, or the context gone: the callbacks do nothing, the cipher keeps working.
  unregister_context(first->key);
  cipher.set_password(std::nullopt);
  EXPECT_EQ(ctx->resends, 1);
  register_context(first->key, ctx);
  ctx.reset();
  EXPECT_EQ(lookup_context(first->key), nullptr);
  cipher.set_password(bytes_of("pw"));
  EXPECT_EQ(cipher.peer_status(3), PeerStatus::Encrypted);
  unregister_context(first->key);
}

TEST(Cipher, FailureWhileLockedMakesTheStateUnusable) {
  Cipher c(bytes_of("pw"));
  auto b = c.bind();
  ASSERT_TRUE(b);
  EXPECT_THROW((void)b->state->with([](CipherImpl&) -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_TRUE(b->state->poisoned());
  EXPECT_FALSE(b->state->with([](CipherImpl&) { return 1; }).has_value());
  EXPECT_THROW((void)c.peer_status(1), CipherStateUnusable);
  EXPECT_THROW(c.set_password(std::nullopt), CipherStateUnusable);
}

TEST(Cipher, DerivationDoesNotHoldTheRoomLock) {
  Cipher c;
  auto b = c.bind();
  ASSERT_TRUE(b);
  std::atomic<bool> done{false};
  std::thread t([&] {
    c.set_password(bytes_of("a password that takes 600,000 iterations"));
    done = true;
  });
  // While the key is derived, the room's lock stays free for the network side.
  int taken_during = 0;
  while (!done) {
    if (b->state->with([](CipherImpl& impl) { return impl.peer_status(1); }) && !done) ++taken_during;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  t.join();
  EXPECT_GT(taken_during, 10);
  EXPECT_TRUE(b->state->with([](CipherImpl& impl) { return impl.encryption().enabled(); }).value());
}

TEST(Cipher, PasswordChangeThatCannotMakeAKeyKeepsThePreviousOne) {
  Cipher c(bytes_of("pw"));
  auto b = c.bind();
  ASSERT_TRUE(b);
  const auto before = c.master_key();
  fail_next_random_draws(1);
  const auto err = c.set_password(bytes_of("other"));
  fail_next_random_draws(0);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, CryptoError::RandomFailure);
  EXPECT_EQ(c.master_key(), before);
  // Still encrypting under "pw": nothing goes out in the clear.
  auto sealed = b->state->with([](CipherImpl& impl) { return impl.outgoing_user_data(bytes_of("\x81\xA1" "a\x01")); });
  ASSERT_TRUE(sealed && *sealed);
  RecordingCallbacks cb;
  auto reader = CipherImpl::create(cb, MasterKey::generate(std::string_view("pw")));
  ASSERT_TRUE(reader);
  EXPECT_TRUE(reader->incoming_user_data(1, **sealed));
  EXPECT_EQ(reader->peer_status(1), PeerStatus::Encrypted);
}
