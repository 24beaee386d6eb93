// The room's filters over the cipher: events and calls between two peers' cipher states,
// refusals, the context that reaches back into the room, and an unusable state.
#include "crypto/cipher.hpp"
#include "protocol/value.hpp"
#include "room/crypto_filter.hpp"
#include "room/room.hpp"

#include <gtest/gtest.h>

using namespace velk;
using namespace velk::room;
using protocol::Json;

namespace {

// Key bytes run fill, fill+1 and so on, wrapping at 256. Equal fill gives equal keys, so two peers
// built from master(1) open each other's sealed data and a peer from master(2) does not.
crypto::MasterKeyRef master(std::uint8_t fill) {
  crypto::MasterKey::KeyBytes k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(fill + i);
  return crypto::MasterKey::from_bytes(k);
}

// A peer's cipher state with callbacks that go nowhere.
struct Peer {
  // Accepts any user data and ignores resend requests, so the cipher runs with no room behind it.
  struct Quiet : crypto::RoomCallbacks {
    crypto::CryptoResult<void> set_user_data(std::uint32_t, crypto::ByteView) override { return {}; }
    void resend_user_data() override {}
  } quiet;
  std::shared_ptr<crypto::CipherState> state;
  // quiet is declared before state, so it is already constructed when the cipher is created with
  // it.
  explicit Peer(crypto::MasterKeyRef m)
      : state(std::make_shared<crypto::CipherState>(std::move(*crypto::CipherImpl::create(quiet, std::move(m))))) {}
};

// Packs the JSON event and unpacks it into the handle filter_incoming reads, so each test event
// passes through the same decoding as one off the wire. The result is the filtered JSON text, or
// nullopt when the event is dropped.
std::optional<std::string> incoming(RoomFilter& f, const Json& event) {
  auto packed = protocol::json_to_msgpack(event);
  auto h = protocol::unpack_value(protocol::ByteView(packed));
  EXPECT_TRUE(h.ok());
  return f.filter_incoming(h.value().get());
}

Json bin(const Bytes& b) { return Json::binary(b); }

}  // namespace

TEST(CryptoRpcFilter, EventsAndCallsBetweenPeers) {
  using namespace protocol::api;
  Peer a(master(1)), same(master(1)), other(master(2));
  CryptoRpcFilter from_a(a.state);
  const Bytes ud = protocol::json_to_msgpack(Json{{"n", 1}});
  const Bytes sealed_ud = *from_a.outgoing_user_data(ud);
  EXPECT_NE(sealed_ud, ud);
  const Bytes sealed_msg = *from_a.outgoing_message(protocol::json_to_msgpack(Json("hi")));

  auto room = Room::create_detached({});
  RoomFilter f_same(std::make_shared<CryptoRpcFilter>(same.state), room);
  EXPECT_EQ(incoming(f_same, Json{{"PeerJoined", {{"peer_id", 1}, {"user_data", bin(sealed_ud)}}}}),
            R"({"PeerJoined":{"peer_id":1,"user_data":{"n":1}}})");
  EXPECT_EQ(incoming(f_same, Json{{"MessageReceived", {{"sender_peer_id", 1}, {"message", bin(sealed_msg)}}}}),
            R"({"MessageReceived":{"message":"hi","sender_peer_id":1}})");
  // A replayed message is refused.
  EXPECT_EQ(incoming(f_same, Json{{"MessageReceived", {{"sender_peer_id", 1}, {"message", bin(sealed_msg)}}}}),
            std::nullopt);

  // Another password: the peer is still announced, without its user data; the rest is dropped.
  RoomFilter f_other(std::make_shared<CryptoRpcFilter>(other.state), room);
  // The same sealed user data that f_same opened is unreadable under the other key.
  EXPECT_EQ(incoming(f_other, Json{{"PeerJoined", {{"peer_id", 1}, {"user_data", bin(sealed_ud)}}}}),
            R"({"PeerJoined":{"peer_id":1,"user_data":[]}})");
  EXPECT_EQ(incoming(f_other, Json{{"PeerChanged", {{"peer_id", 1}, {"user_data", bin(sealed_ud)}}}}), std::nullopt);
  EXPECT_EQ(incoming(f_other, Json{{"MessageReceived", {{"sender_peer_id", 1}, {"message", bin(sealed_msg)}}}}),
            std::nullopt);

  // Outgoing: the hello keeps the plain packed value; each pass seals it anew.
  RoomFilter f_a(std::make_shared<CryptoRpcFilter>(a.state), room);
  ChangeSelf cs;
  cs.change.user_data = UserData::structured(Json{{"n", 2}});
  // Filtering ChangeSelf stores the packed but unsealed value in the room's hello, while the sent
  // call carries a sealed one.
  auto sent = f_a.filter_outgoing(Call{cs});
  ASSERT_TRUE(sent.ok());
  const Bytes plain = protocol::json_to_msgpack(Json{{"n", 2}});
  EXPECT_EQ(*room->hello_copy().user_data.as_bytes(), plain);
  const Bytes first = *std::get<ChangeSelf>(sent.value().value).change.user_data->as_bytes();
  // Sealing the stored hello value again must yield bytes unlike the first pass, yet the same key
  // opens both to the same plain value.
  auto again = filter_user_data(f_a.rpc_filter(), room->hello_copy().user_data);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again.value(), first);
  CryptoRpcFilter to_same(same.state);
  EXPECT_EQ(to_same.incoming_user_data(1, first), plain);
  EXPECT_EQ(to_same.incoming_user_data(1, again.value()), plain);
}

TEST(CryptoRpcFilter, UnusableStateRefusesEverything) {
  Peer a(master(1));
  CryptoRpcFilter f(a.state);
  // 0xC0 is a packed nil; succeeding here shows that the later nullopt results come from the
  // state, not from the input.
  ASSERT_TRUE(f.outgoing_message(Bytes{0xC0}));
  // An exception escaping from with leaves the cipher state unusable, after which all four
  // directions return nullopt.
  EXPECT_THROW((void)a.state->with([](crypto::CipherImpl&) -> int { throw std::bad_alloc(); }), std::bad_alloc);
  EXPECT_EQ(f.outgoing_user_data(Bytes{0xC0}), std::nullopt);
  EXPECT_EQ(f.incoming_user_data(1, Bytes{0xC0}), std::nullopt);
  EXPECT_EQ(f.outgoing_message(Bytes{0xC0}), std::nullopt);
  EXPECT_EQ(f.incoming_message(1, Bytes{0xC0}), std::nullopt);
}

// The context does not keep the room alive. Events go to its own queue, and a resend request
// becomes one ResendUserData message on the room's queue only while the room exists.
TEST(RoomCipherContext, InjectsEventsAndAsksForAResendWhileTheRoomLives) {
  auto room = Room::create_detached({});
  auto events = RoomCipherContext::EventQueue::create();
  RoomCipherContext ctx(room, events);
  ctx.push_event(R"({"PeerChanged":{"peer_id":1,"user_data":null}})");
  EXPECT_EQ(events->try_pop(), std::optional<std::string>(R"({"PeerChanged":{"peer_id":1,"user_data":null}})"));
  ctx.resend_user_data();
  ASSERT_EQ(room->queue()->size(), 1u);
  auto item = room->queue()->try_pop();
  ASSERT_TRUE(item);
  ASSERT_TRUE(std::holds_alternative<RoomMessage>(*item));
  EXPECT_EQ(std::get<RoomMessage>(*item).kind, RoomMessage::ResendUserData);
  room.reset();
  ctx.resend_user_data();  // the room is gone: nothing to do
}
