/*
 * Exercises RoomFilter: incoming events arrive as unpacked MessagePack handles and leave as JSON
 * text, or are dropped and counted on the room. Outgoing calls have their user data and messages
 * packed and passed through an RpcFilter. Incoming Joined and NewReconnectToken events, and
 * outgoing ChangeSelf and SetChannelMasks calls, also update the room's hello state. The file also
 * checks parse_authorization, pack_value and unpack_value, the element bound of
 * protocol::unpack_value, and filter_user_data. Events are built from JSON, or byte by byte with
 * msgpack's packer for shapes JSON cannot express.
 */
#include "protocol/value.hpp"
#include "room/filter.hpp"
#include "room/room.hpp"

#include <gtest/gtest.h>

#include <msgpack.hpp>

using namespace velk;
using namespace velk::room;
using protocol::Json;

namespace {

// json_to_msgpack writes this as a MessagePack bin, which the filter turns into an array of byte
// numbers or, in peer fields, decodes as a value.
Json bin(std::vector<std::uint8_t> b) { return Json::binary(std::move(b)); }

// The event's JSON text after the incoming filter, or nullopt when dropped.
std::optional<std::string> incoming(RoomFilter& f, const protocol::Bytes& packed) {
  auto h = protocol::unpack_value(protocol::ByteView(packed));
  EXPECT_TRUE(h.ok());
  return f.filter_incoming(h.value().get());
}
// For events JSON can express; the byte overload serves malformed or hand-packed MessagePack.
std::optional<std::string> incoming(RoomFilter& f, const Json& event) {
  return incoming(f, protocol::json_to_msgpack(event));
}

// An RpcFilter whose incoming user data can be steered: result overrides the answer, reject makes
// incoming user data and messages fail, and seen logs every incoming user data it was given.
// Outgoing directions echo their input.
struct Recorder : RpcFilter {
  std::optional<Bytes> result;  // nullopt: reject; otherwise returned for incoming user data
  bool reject = false;
  std::vector<Bytes> seen;
  std::optional<Bytes> outgoing_user_data(ByteView d) override { return Bytes(d.begin(), d.end()); }
  std::optional<Bytes> incoming_user_data(PeerId, ByteView d) override {
    seen.emplace_back(d.begin(), d.end());
    if (reject) return std::nullopt;
    // With no override the input is echoed back unchanged.
    return result ? *result : Bytes(d.begin(), d.end());
  }
  std::optional<Bytes> outgoing_message(ByteView d) override { return Bytes(d.begin(), d.end()); }
  std::optional<Bytes> incoming_message(PeerId, ByteView d) override {
    if (reject) return std::nullopt;
    return Bytes(d.begin(), d.end());
  }
};

}  // namespace

// A raw string or a JSON string becomes the token. An object supplies token, user_data and
// room_id.
TEST(ParseAuthorization, Forms) {
  auto raw = parse_authorization("not json at all");
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw.value().token, "not json at all");
  // A bare token comes with empty byte user data rather than none.
  EXPECT_TRUE(raw.value().user_data.is_empty_bytes());

  auto quoted = parse_authorization("\"abc.def\"");
  ASSERT_TRUE(quoted.ok());
  EXPECT_EQ(quoted.value().token, "abc.def");

  auto obj = parse_authorization(R"({"token":"t","user_data":{"a":1},"room_id":"r"})");
  ASSERT_TRUE(obj.ok());
  EXPECT_EQ(obj.value().token, "t");
  EXPECT_EQ(obj.value().room_id, std::optional<std::string>("r"));
  ASSERT_TRUE(obj.value().user_data.is_bytes());
  // Structured user_data is packed on parse, into the same bytes pack_value gives for {"a":1}
  // below.
  EXPECT_EQ(*obj.value().user_data.as_bytes(), (Bytes{0x81, 0xA1, 0x61, 0x01}));

  // Without a token the object form is not used: the whole text becomes the token and its room_id
  // is lost.
  const std::string only_room = R"({"room_id":"r"})";
  auto no_token = parse_authorization(only_room);
  ASSERT_TRUE(no_token.ok());
  EXPECT_EQ(no_token.value().token, only_room);
  EXPECT_FALSE(no_token.value().room_id);
}

TEST(PackValue, PackAndUnpack) {
  auto packed = pack_value(protocol::api::UserData::structured(Json{{"a", 1}}));
  ASSERT_TRUE(packed.ok());
  EXPECT_EQ(packed.value(), (Bytes{0x81, 0xA1, 0x61, 0x01}));
  // Bytes are never packed twice.
  EXPECT_EQ(pack_value(protocol::api::UserData::bytes({1, 2})).value(), (Bytes{1, 2}));

  EXPECT_EQ(*unpack_value(ByteView(packed.value())).as_structured(), (Json{{"a", 1}}));
  // Inputs that do not unpack as one complete value come back as raw bytes with the same content
  // instead of failing.
  for (const Bytes& odd : {Bytes{}, Bytes{0xC1}, Bytes{0x01, 0x02}, Bytes{0x92, 0x01}}) {
    auto u = unpack_value(ByteView(odd));
    ASSERT_TRUE(u.is_bytes());
    EXPECT_EQ(*u.as_bytes(), odd);
  }
}

// Copies the sbuffer's chars into bytes so that hand-packed events can go through incoming.
protocol::Bytes sbuffer_bytes(const msgpack::sbuffer& sb) {
  return protocol::Bytes(reinterpret_cast<const std::uint8_t*>(sb.data()),
                         reinterpret_cast<const std::uint8_t*>(sb.data()) + sb.size());
}

TEST(RoomFilterIncoming, PassesDropsAndConverts) {
  auto room = Room::create_detached({});
  RoomFilter f(std::make_shared<NoFilter>(), room);
  EXPECT_EQ(incoming(f, Json{{"PeerLeft", {{"peer_id", 5}}}}), R"({"PeerLeft":{"peer_id":5}})");
  EXPECT_EQ(incoming(f, Json{{"Ev", {{"b", bin({1, 2})}}}}), R"({"Ev":{"b":[1,2]}})");
  EXPECT_EQ(room->dropped_events(), 0u);

  // Every shape that is not an event is dropped and counted.
  const std::vector<protocol::Bytes> malformed = {
      protocol::json_to_msgpack(Json("bare")),
      protocol::json_to_msgpack(Json::array({1, 2})),
      protocol::json_to_msgpack(Json::object()),
      protocol::json_to_msgpack(Json{{"Ev", 3}}),
      {0x81, 0xA2, 0xFF, 0xFE, 0x80},  // a name that is not UTF-8
      {0x81, 0x01, 0x80},              // a name that is not text
      {0x81, 0xA2, 'E', 'v', 0x81, 0xA1, 's', 0xA2, 0xED, 0xA0},  // a field's text not UTF-8
      {0x81, 0xA2, 'E', 'v', 0x81, 0xA1, 0xFF, 0x01},             // a key not UTF-8
  };
  // Each malformed event yields nullopt and raises the room's dropped_events by one.
  for (const auto& raw : malformed) EXPECT_EQ(incoming(f, raw), std::nullopt);
  EXPECT_EQ(room->dropped_events(), malformed.size());

  // Extension values as [type, [bytes]]; non-finite floats as the tokens the binding reads back.
  msgpack::sbuffer sb;
  msgpack::packer<msgpack::sbuffer> pk(sb);
  pk.pack_map(1);
  pk.pack(std::string("Ev"));
  pk.pack_map(2);
  pk.pack(std::string("e"));
  // Body length 2 and extension type 5, expected in the text as [5,[7,8]].
  pk.pack_ext(2, 5);
  pk.pack_ext_body("\x07\x08", 2);
  pk.pack(std::string("f"));
  pk.pack_array(4);
  pk.pack_double(std::numeric_limits<double>::quiet_NaN());
  pk.pack_double(std::numeric_limits<double>::infinity());
  pk.pack_float(-std::numeric_limits<float>::infinity());
  pk.pack_double(1.5);
  const auto text = incoming(f, sbuffer_bytes(sb));
  // NaN becomes 0E+999 and either infinity becomes 0E+998 with its sign; the float infinity gets
  // the same token as the double one.
  EXPECT_EQ(text, R"({"Ev":{"e":[5,[7,8]],"f":[0E+999,0E+998,-0E+998,1.5]}})");
  // Anything else reads them as zeros.
  EXPECT_EQ(Json::parse(*text)["Ev"]["f"], Json::parse("[0.0,0.0,-0.0,1.5]"));
}

// A peer's user data or message that decodes to a value an event cannot carry (text that is
// not UTF-8) arrives as its bytes, as undecodable user data does; the event is delivered.
TEST(RoomFilterIncoming, PeerValuesWithoutAFormArriveAsBytes) {
  auto room = Room::create_detached({});
  RoomFilter f(std::make_shared<NoFilter>(), room);
  EXPECT_EQ(incoming(f, Json{{"PeerJoined", {{"peer_id", 2}, {"user_data", bin({0xA1, 0xFF})}}}}),
            R"({"PeerJoined":{"peer_id":2,"user_data":[161,255]}})");
  EXPECT_EQ(incoming(f, Json{{"MessageReceived", {{"sender_peer_id", 2}, {"message", bin({0x81, 0xA1, 0xFF, 0x01})}}}}),
            R"({"MessageReceived":{"message":[129,161,255,1],"sender_peer_id":2}})");
  // Bytes that decode cleanly arrive as the decoded value, here the one-character string x.
  EXPECT_EQ(incoming(f, Json{{"PeerChanged", {{"peer_id", 2}, {"user_data", bin({0xA1, 'x'})}}}}),
            R"({"PeerChanged":{"peer_id":2,"user_data":"x"}})");
  EXPECT_EQ(room->dropped_events(), 0u);
}

// One received value holds at most kMaxMessageElements elements (map keys and values each
// count); the reader refuses more before building anything.
TEST(UnpackValue, ElementBound) {
  // The array itself counts as one element. With a limit of 8, seven items plus the array make 8
  // and pass; eight items make 9, and the read is refused before anything is built.
  const std::size_t limit = 8;
  auto packed_array = [](std::size_t n) {
    msgpack::sbuffer sb;
    msgpack::packer<msgpack::sbuffer> pk(sb);
    pk.pack_array(static_cast<std::uint32_t>(n));
    for (std::size_t i = 0; i < n; ++i) pk.pack(1);
    return sbuffer_bytes(sb);
  };
  EXPECT_TRUE(protocol::unpack_value(ByteView(packed_array(limit - 1)), protocol::kDefaultMaxDepth, limit).ok());
  auto over = protocol::unpack_value(ByteView(packed_array(limit)), protocol::kDefaultMaxDepth, limit);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind, protocol::DecodeError::Kind::Elements);
  EXPECT_EQ(over.error().message, "more than 8 elements");
  // {"a": [1, 2]}: the map, its key, its value and the two elements
  const protocol::Bytes map = protocol::json_to_msgpack(Json{{"a", {1, 2}}});
  EXPECT_TRUE(protocol::unpack_value(ByteView(map), protocol::kDefaultMaxDepth, 5).ok());
  EXPECT_EQ(protocol::unpack_value(ByteView(map), protocol::kDefaultMaxDepth, 4).error().kind,
            protocol::DecodeError::Kind::Elements);
  EXPECT_EQ(protocol::kMaxMessageElements, std::size_t{1} << 20);
}

// Keys that are not text are written as the text of their JSON form, except arrays and maps
// (escaped once per level of nesting, their text would double with each): the event is
// dropped and counted. Nested 64 deep, the key would otherwise need 2^64 bytes.
TEST(RoomFilterIncoming, ContainerKeysDropTheEvent) {
  auto room = Room::create_detached({});
  RoomFilter f(std::make_shared<NoFilter>(), room);
  // Builds {"Ev": {key: 1}} with whatever key pack_key writes, to reach map keys that JSON cannot
  // hold.
  auto event_with_key = [](auto pack_key) {
    msgpack::sbuffer sb;
    msgpack::packer<msgpack::sbuffer> pk(sb);
    pk.pack_map(1);
    pk.pack(std::string("Ev"));
    pk.pack_map(1);
    pack_key(pk);
    pk.pack(1);
    return protocol::Bytes(reinterpret_cast<const std::uint8_t*>(sb.data()),
                           reinterpret_cast<const std::uint8_t*>(sb.data()) + sb.size());
  };
  // Scalar keys become the text of their JSON form: 7 gives "7" and nil gives "null".
  EXPECT_EQ(incoming(f, event_with_key([](auto& pk) { pk.pack(7); })), R"({"Ev":{"7":1}})");
  EXPECT_EQ(incoming(f, event_with_key([](auto& pk) { pk.pack_nil(); })), R"({"Ev":{"null":1}})");
  // The innermost key is a quote character, which needs escaping again at every level of nesting.
  const auto nested = event_with_key([](auto& pk) {
    for (int i = 0; i < 64; ++i) pk.pack_map(1);  // {{{...: 1}: 1}: 1}
    pk.pack(std::string("\""));
    for (int i = 0; i < 64; ++i) pk.pack(1);
  });
  EXPECT_EQ(incoming(f, nested), std::nullopt);
  // Even an empty array key drops the event: the kind of key decides, not its size.
  EXPECT_EQ(incoming(f, event_with_key([](auto& pk) { pk.pack_array(0); })), std::nullopt);
  // Two drops, the nested map key and the array key; the scalar keys were delivered.
  EXPECT_EQ(room->dropped_events(), 2u);
}

// Status events come from the library alone: the service's are dropped and counted, whether
// the status is the event's first entry or a later one, and whatever its fields.
TEST(RoomFilterIncoming, StatusFromTheServiceIsDroppedAndCounted) {
  auto room = Room::create_detached({});
  RoomFilter f(std::make_shared<NoFilter>(), room);
  // The status fields are well formed, so the drop shows that the event name alone decides.
  const Json status = {{"message", ""}, {"status", "joined"}};
  const Json forged[] = {
      Json{{"RoomStatusChanged", status}},
      Json{{"RoomStatusChanged", {{"status", "closed"}}}},
      Json{{"RoomStatusChanged", Json::object()}},
      Json{{"A", Json::object()}, {"RoomStatusChanged", status}},
  };
  for (const auto& event : forged) EXPECT_EQ(incoming(f, event), std::nullopt) << event.dump();
  EXPECT_EQ(room->dropped_events(), 4u);
  EXPECT_EQ(incoming(f, Json{{"PeerLeft", {{"peer_id", 5}}}}), R"({"PeerLeft":{"peer_id":5}})");
  // A text peer_id is refused and counted too, bringing the total to five.
  EXPECT_EQ(incoming(f, Json{{"PeerChanged", {{"peer_id", "x"}}}}), std::nullopt);  // refused by the filter
  EXPECT_EQ(room->dropped_events(), 5u);
}

// sender_peer_id must fit in 32 bits: 4294967295 passes and 4294967296 is dropped. A text message,
// a negative peer_id and numeric user_data each drop the event. Packed messages are decoded, and
// bytes that do not decode arrive as their numbers.
TEST(RoomFilterIncoming, MessagesAndPeerIds) {
  auto room = Room::create_detached({});
  RoomFilter f(std::make_shared<NoFilter>(), room);
  const auto hi = protocol::json_to_msgpack(Json{{"text", "hi"}});
  EXPECT_EQ(incoming(f, Json{{"MessageReceived", {{"sender_peer_id", 4}, {"message", bin(hi)}}}}),
            R"({"MessageReceived":{"message":{"text":"hi"},"sender_peer_id":4}})");
  EXPECT_EQ(incoming(f, Json{{"MessageReceived", {{"sender_peer_id", 4}, {"message", bin({0xC1})}}}}),
            R"({"MessageReceived":{"message":[193],"sender_peer_id":4}})");
  EXPECT_EQ(incoming(f, Json{{"MessageReceived", {{"sender_peer_id", 4}, {"message", bin({1, 2})}}}}),
            R"({"MessageReceived":{"message":[1,2],"sender_peer_id":4}})");
  EXPECT_EQ(incoming(f, Json{{"MessageReceived", {{"sender_peer_id", 4294967296ull}, {"message", bin(hi)}}}}),
            std::nullopt);
  EXPECT_TRUE(incoming(f, Json{{"MessageReceived", {{"sender_peer_id", 4294967295ull}, {"message", bin(hi)}}}}));
  EXPECT_EQ(incoming(f, Json{{"MessageReceived", {{"sender_peer_id", 1}, {"message", "text"}}}}), std::nullopt);
  EXPECT_EQ(incoming(f, Json{{"PeerJoined", {{"peer_id", -1}}}}), std::nullopt);
  EXPECT_EQ(incoming(f, Json{{"PeerJoined", {{"peer_id", 2}, {"user_data", 5}}}}), std::nullopt);
}

TEST(RoomFilterIncoming, UserDataHooks) {
  auto room = Room::create_detached({});
  auto rec = std::make_shared<Recorder>();
  RoomFilter f(rec, room);
  // With no user_data in the event, none is added.
  EXPECT_EQ(incoming(f, Json{{"PeerJoined", {{"peer_id", 2}}}}), R"({"PeerJoined":{"peer_id":2}})");
  rec->result = protocol::json_to_msgpack(Json{{"k", 1}});
  // The override replaces the decoded user data, and other fields such as tags are kept.
  EXPECT_EQ(incoming(f, Json{{"PeerJoined", {{"peer_id", 2}, {"tags", Json::array()}}}}),
            R"({"PeerJoined":{"peer_id":2,"tags":[],"user_data":{"k":1}}})");
  rec->result.reset();
  rec->reject = true;
  // A refusing hook still announces a joining peer with an empty user_data array, but drops
  // PeerChanged.
  EXPECT_EQ(incoming(f, Json{{"PeerJoined", {{"peer_id", 2}, {"user_data", bin({1})}}}}),
            R"({"PeerJoined":{"peer_id":2,"user_data":[]}})");
  EXPECT_EQ(incoming(f, Json{{"PeerChanged", {{"peer_id", 2}, {"user_data", bin({1})}}}}), std::nullopt);
  rec->reject = false;
  rec->seen.clear();
  // User data that is not binary reaches the hook as empty bytes, as seen shows.
  EXPECT_TRUE(incoming(f, Json{{"PeerChanged", {{"peer_id", 2}, {"user_data", "x"}}}}));
  ASSERT_EQ(rec->seen.size(), 1u);
  EXPECT_TRUE(rec->seen[0].empty());
}

TEST(RoomFilterIncoming, JoinedAndReconnectTokenUpdateTheRoom) {
  protocol::api::HelloRoom hello;
  hello.token = "old";
  auto room = Room::create_detached(hello);
  RoomFilter f(std::make_shared<NoFilter>(), room);
  EXPECT_TRUE(incoming(f, Json{{"Joined", {{"own_peer_id", 7}, {"room_id", "r"}, {"customer", "c"}}}}));
  EXPECT_EQ(room->own_peer_id(), std::optional<PeerId>(7));
  EXPECT_EQ(room->hello_copy().room_id, std::optional<std::string>("r"));
  // A Joined without own_peer_id and with a non-text room_id clears both in the room, yet the
  // event is still delivered.
  EXPECT_TRUE(incoming(f, Json{{"Joined", {{"room_id", 3}}}}));
  EXPECT_EQ(room->own_peer_id(), std::nullopt);
  EXPECT_FALSE(room->hello_copy().room_id);
  EXPECT_EQ(incoming(f, Json{{"NewReconnectToken", {{"token", "new"}}}}), R"({"NewReconnectToken":{"token":"new"}})");
  EXPECT_EQ(room->hello_copy().token, "new");

  // An empty weak_ptr stands for a room that is gone; Joined cannot update it and is dropped.
  RoomFilter orphan(std::make_shared<NoFilter>(), std::weak_ptr<Room>());
  EXPECT_EQ(incoming(orphan, Json{{"Joined", {{"own_peer_id", 7}}}}), std::nullopt);
}

// Traced through this test: with false, sending {0: all, 7: 4} removes the stored entry for 0,
// ignores 7 and keeps {3: 2}. With true, {0: all} replaces the whole list. A later false with {0:
// 5} then stores {0: 5}.
TEST(RoomFilterOutgoing, ChannelMasksStoreOnlyTheDefault) {
  using protocol::ChannelMask;
  using protocol::api::Call;
  using protocol::api::SetChannelMasks;
  const ChannelMask all = ChannelMask::all();
  protocol::api::HelloRoom hello;
  hello.channel_masks = {{0, ChannelMask{1}}, {3, ChannelMask{2}}};
  auto room = Room::create_detached(hello);
  RoomFilter f(std::make_shared<NoFilter>(), room);

  auto sent = f.filter_outgoing(Call{SetChannelMasks{{{0, all}, {7, ChannelMask{4}}}, false}});
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(std::get<SetChannelMasks>(sent.value().value).masks.size(), 2u);  // sent unchanged
  EXPECT_EQ(room->hello_copy().channel_masks, (std::vector<protocol::api::ChannelMaskEntry>{{3, ChannelMask{2}}}));

  ASSERT_TRUE(f.filter_outgoing(Call{SetChannelMasks{{{0, all}}, true}}).ok());
  EXPECT_EQ(room->hello_copy().channel_masks, (std::vector<protocol::api::ChannelMaskEntry>{{0, all}}));
  ASSERT_TRUE(f.filter_outgoing(Call{SetChannelMasks{{{0, ChannelMask{5}}}, false}}).ok());
  EXPECT_EQ(room->hello_copy().channel_masks, (std::vector<protocol::api::ChannelMaskEntry>{{0, ChannelMask{5}}}));
}

// Structured user data and messages leave as MessagePack bytes, and the room keeps the packed user
// data in its hello.
TEST(RoomFilterOutgoing, ChangeSelfAndMessagesArePacked) {
  using namespace protocol::api;
  auto room = Room::create_detached({});
  RoomFilter f(std::make_shared<NoFilter>(), room);
  ChangeSelf cs;
  cs.change.user_data = UserData::structured(Json{{"a", 1}});
  auto sent = f.filter_outgoing(Call{cs});
  ASSERT_TRUE(sent.ok());
  const Bytes packed{0x81, 0xA1, 0x61, 0x01};
  EXPECT_EQ(*std::get<ChangeSelf>(sent.value().value).change.user_data->as_bytes(), packed);
  EXPECT_EQ(*room->hello_copy().user_data.as_bytes(), packed);

  auto msg = f.filter_outgoing(Call{SendMessage{{1}, UserData::structured(Json{{"text", "hi"}})}});
  ASSERT_TRUE(msg.ok());
  EXPECT_EQ(*std::get<SendMessage>(msg.value().value).message.as_bytes(), protocol::json_to_msgpack(Json{{"text", "hi"}}));

  // Refuses only outgoing messages, which makes the call fail with an error instead of being sent.
  struct RejectAll : Recorder {
    std::optional<Bytes> outgoing_message(ByteView) override { return std::nullopt; }
  };
  RoomFilter strict(std::make_shared<RejectAll>(), room);
  auto refused = strict.filter_outgoing(Call{SendMessage{{}, UserData::bytes({1})}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "filter dropped message");

  // With no room behind the filter, ChangeSelf fails with an error instead of being sent.
  RoomFilter orphan(std::make_shared<NoFilter>(), std::weak_ptr<Room>());
  auto gone = orphan.filter_outgoing(Call{cs});
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().text, "room has been abandoned");
}

// filter_user_data takes only packed bytes: structured data is an error, and bytes pass through
// NoFilter unchanged.
TEST(FilterUserData, PackedOnly) {
  NoFilter nf;
  auto unpacked = filter_user_data(nf, protocol::api::UserData::structured(Json(1)));
  ASSERT_FALSE(unpacked.ok());
  EXPECT_EQ(unpacked.error().text(), "user data not packed");
  EXPECT_EQ(filter_user_data(nf, protocol::api::UserData::bytes({9})).value(), (Bytes{9}));
}
