/*
 * Tests the protocol API message types: HelloRoom and BidiHello, Call, BidiHelloResponse and
 * UniHello. Their encode output is compared byte for byte with MessagePack written by an
 * independent encoder, and encoding then decoding must give back an equal value. The decoders must
 * also accept other valid forms, such as a variant given by index, a struct written as an array,
 * and extra or unknown fields. Bad input must come back as an error value with a fixed message,
 * never as an exception. The JSON readers and writers must reflect the same structure, and both
 * decoders must refuse invalid UTF-8 and nesting that is too deep.
 */
#include "protocol/api.hpp"

#include <gtest/gtest.h>

using namespace velk::protocol;
using namespace velk::protocol::api;

namespace {

// Copies the characters of the text into a byte vector, without adding a terminator.
Bytes str_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Expected encodings below were produced independently with the Python `msgpack` package
// (msgpack.packb of the dict shown next to each).

// {"Room": {"token": "t", "room_id": "r", "user_data": b"\x01\x02",
//   "parameters": {"a": None, "b": True, "c": -5, "d": 1.5, "e": "s", "f": [1, {"g": 300}]},
//   "channel_masks": [[7, 2**63 + 1]],
//   "positions": [{"x": {"bits": -16}, "y": {"bits": 0}, "z": {"bits": 70000}, "channel": 3}],
//   "platform_identifiers": ["linux", "py"]}}
const Bytes kHelloFull = {
    0x81, 0xA4, 0x52, 0x6F, 0x6F, 0x6D, 0x87, 0xA5, 0x74, 0x6F, 0x6B, 0x65, 0x6E, 0xA1, 0x74, 0xA7, 0x72, 0x6F,
    0x6F, 0x6D, 0x5F, 0x69, 0x64, 0xA1, 0x72, 0xA9, 0x75, 0x73, 0x65, 0x72, 0x5F, 0x64, 0x61, 0x74, 0x61, 0xC4,
    0x02, 0x01, 0x02, 0xAA, 0x70, 0x61, 0x72, 0x61, 0x6D, 0x65, 0x74, 0x65, 0x72, 0x73, 0x86, 0xA1, 0x61, 0xC0,
    0xA1, 0x62, 0xC3, 0xA1, 0x63, 0xFB, 0xA1, 0x64, 0xCB, 0x3F, 0xF8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA1,
    0x65, 0xA1, 0x73, 0xA1, 0x66, 0x92, 0x01, 0x81, 0xA1, 0x67, 0xCD, 0x01, 0x2C, 0xAD, 0x63, 0x68, 0x61, 0x6E,
    0x6E, 0x65, 0x6C, 0x5F, 0x6D, 0x61, 0x73, 0x6B, 0x73, 0x91, 0x92, 0x07, 0xCF, 0x80, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x01, 0xA9, 0x70, 0x6F, 0x73, 0x69, 0x74, 0x69, 0x6F, 0x6E, 0x73, 0x91, 0x84, 0xA1, 0x78, 0x81,
    0xA4, 0x62, 0x69, 0x74, 0x73, 0xF0, 0xA1, 0x79, 0x81, 0xA4, 0x62, 0x69, 0x74, 0x73, 0x00, 0xA1, 0x7A, 0x81,
    0xA4, 0x62, 0x69, 0x74, 0x73, 0xCE, 0x00, 0x01, 0x11, 0x70, 0xA7, 0x63, 0x68, 0x61, 0x6E, 0x6E, 0x65, 0x6C,
    0x03, 0xB4, 0x70, 0x6C, 0x61, 0x74, 0x66, 0x6F, 0x72, 0x6D, 0x5F, 0x69, 0x64, 0x65, 0x6E, 0x74, 0x69, 0x66,
    0x69, 0x65, 0x72, 0x73, 0x92, 0xA5, 0x6C, 0x69, 0x6E, 0x75, 0x78, 0xA2, 0x70, 0x79};

// Builds the value that kHelloFull encodes, so that it can serve both as the thing to encode and
// as the expected result of decoding.
HelloRoom full_hello() {
  HelloRoom h;
  h.token = "t";
  h.room_id = "r";
  h.user_data = UserData::bytes({1, 2});
  // The parameters cover null, bool, a negative integer, a float, a string and a nested array
  // holding a map, so that every JSON kind passes through the encoder.
  h.parameters = {{"a", nullptr}, {"b", true}, {"c", -5}, {"d", 1.5}, {"e", "s"}, {"f", Json::array({1, {{"g", 300}}})}};
  // A mask of 2^63 + 1 has its top bit set, so the mask must be stored and encoded as an unsigned
  // 64-bit value.
  h.channel_masks = {{7, ChannelMask{(1ull << 63) + 1}}};
  // The three coordinates are -16, 0 and 70000, so each one needs a different integer width when
  // encoded.
  h.positions = {Position{{-16}, {0}, {70000}, Channel::unchecked(3)}};
  h.platform_identifiers = {"linux", "py"};
  return h;
}

}  // namespace

TEST(RoomMessages, EncodingsMatchAnIndependentEncoder) {
  struct Case {
    const char* name;
    Bytes ours;
    Bytes expected;
  };
  HelloRoom token_only;
  token_only.token = "abc";
  HelloRoom empty_user_data = token_only;
  empty_user_data.user_data = UserData::bytes({});
  // Parameters is set to an empty map, not left unset: an empty but present map is still written,
  // unlike the empty byte-string user data above.
  PeerChange change;
  change.user_data = UserData::bytes(str_bytes("ab"));
  change.tags = std::vector<std::string>{"x"};
  change.parameters = Parameters{};
  // Each case pairs our encode() output with the bytes the independent encoder produced for the
  // dict in the comment above it.
  const std::vector<Case> cases = {
      {"hello, all fields", BidiHello{full_hello()}.encode(), kHelloFull},
      // {"token": "abc"}: one entry; an empty byte-string user data is not written.
      {"hello, token only", token_only.encode(), {0x81, 0xA5, 't', 'o', 'k', 'e', 'n', 0xA3, 'a', 'b', 'c'}},
      {"hello, empty user data", empty_user_data.encode(), {0x81, 0xA5, 't', 'o', 'k', 'e', 'n', 0xA3, 'a', 'b', 'c'}},
      // {"SetChannelMasks": {"masks": [], "reset": True}}
      {"set channel masks, empty", Call{SetChannelMasks{{}, true}}.encode(),
       {0x81, 0xAF, 0x53, 0x65, 0x74, 0x43, 0x68, 0x61, 0x6E, 0x6E, 0x65, 0x6C, 0x4D, 0x61, 0x73, 0x6B, 0x73, 0x82,
        0xA5, 0x6D, 0x61, 0x73, 0x6B, 0x73, 0x90, 0xA5, 0x72, 0x65, 0x73, 0x65, 0x74, 0xC3}},
      // {"SendMessage": {"peer_ids": [1, 70000], "message": {"text": "hi"}}}
      {"send message", Call{SendMessage{{1, 70000}, UserData::structured({{"text", "hi"}})}}.encode(),
       {0x81, 0xAB, 0x53, 0x65, 0x6E, 0x64, 0x4D, 0x65, 0x73, 0x73, 0x61, 0x67, 0x65, 0x82, 0xA8, 0x70, 0x65, 0x65,
        0x72, 0x5F, 0x69, 0x64, 0x73, 0x92, 0x01, 0xCE, 0x00, 0x01, 0x11, 0x70, 0xA7, 0x6D, 0x65, 0x73, 0x73, 0x61,
        0x67, 0x65, 0x81, 0xA4, 0x74, 0x65, 0x78, 0x74, 0xA2, 0x68, 0x69}},
      // {"ChangeSelf": {"user_data": b"ab", "tags": ["x"], "parameters": {}}}
      {"change self", Call{ChangeSelf{change}}.encode(),
       {0x81, 0xAA, 0x43, 0x68, 0x61, 0x6E, 0x67, 0x65, 0x53, 0x65, 0x6C, 0x66, 0x83, 0xA9, 0x75, 0x73, 0x65, 0x72,
        0x5F, 0x64, 0x61, 0x74, 0x61, 0xC4, 0x02, 0x61, 0x62, 0xA4, 0x74, 0x61, 0x67, 0x73, 0x91, 0xA1, 0x78, 0xAA,
        0x70, 0x61, 0x72, 0x61, 0x6D, 0x65, 0x74, 0x65, 0x72, 0x73, 0x80}},
      {"change self, nothing", Call{ChangeSelf{}}.encode(),
       {0x81, 0xAA, 'C', 'h', 'a', 'n', 'g', 'e', 'S', 'e', 'l', 'f', 0x80}},
      // {"Ping": {"id": 2**40}}
      {"ping", Call{Ping{1ull << 40}}.encode(),
       {0x81, 0xA4, 0x50, 0x69, 0x6E, 0x67, 0x81, 0xA2, 0x69, 0x64, 0xCF, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
        0x00}},
      // {"Socket": {"address": 2**53 - 1, "priority": -1, "label": 5}}
      {"uni hello", UniHello{{SocketAddress::from_raw((1ull << 53) - 1), -1, 5}}.encode(),
       {0x81, 0xA6, 0x53, 0x6F, 0x63, 0x6B, 0x65, 0x74, 0x83, 0xA7, 0x61, 0x64, 0x64, 0x72, 0x65, 0x73, 0x73, 0xCF,
        0x00, 0x1F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xA8, 0x70, 0x72, 0x69, 0x6F, 0x72, 0x69, 0x74, 0x79, 0xFF,
        0xA5, 0x6C, 0x61, 0x62, 0x65, 0x6C, 0x05}},
      {"ok", BidiHelloResponse::ok().encode(), {0x81, 0xA2, 0x4F, 0x6B, 0x80}},
  };
  // The case name is printed so a failure shows which encoding differs.
  for (const auto& c : cases) EXPECT_EQ(c.ours, c.expected) << c.name;
}

TEST(RoomMessages, RoundTrips) {
  // Decoding the independent bytes must give exactly full_hello(), so both directions agree with
  // the other encoder.
  auto hello = BidiHello::decode_msgpack(kHelloFull);
  ASSERT_TRUE(hello) << hello.error().message;
  EXPECT_EQ(hello->room, full_hello());

  HelloRoom structured;
  structured.token = "x";
  // Structured user data that holds a JSON binary must survive encode and decode without turning
  // into plain bytes.
  structured.user_data = UserData::structured({{"name", "ann"}, {"raw", Json::binary({1, 2, 3})}});
  auto back = HelloRoom::decode_msgpack(structured.encode());
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, structured);

  // The cases include the extreme ids 0 and all ones, an unset and a filled ChangeSelf, a mask of
  // 0xFFFFFFFF paired with ChannelMask::all(), and an empty peer list with empty bytes.
  const std::vector<Call> calls = {
      Call{Ping{0}},
      Call{Ping{~0ull}},
      Call{ChangeSelf{}},
      Call{ChangeSelf{PeerChange{UserData::structured(Json::array({1, "a"})), std::vector<std::string>{}, Parameters{{"k", 2.5}}}}},
      Call{SetChannelMasks{{{1, ChannelMask{3}}, {0xFFFFFFFF, ChannelMask::all()}}, false}},
      Call{SendMessage{{}, UserData::bytes({})}},
      Call{SendMessage{{5}, UserData::bytes({0, 255})}},
  };
  for (const auto& c : calls) {
    auto d = Call::decode_msgpack(c.encode());
    ASSERT_TRUE(d) << d.error().message;
    // On a mismatch the call is printed as JSON to show which value differs.
    EXPECT_EQ(*d, c) << c.to_json().dump();
  }
  for (const auto& r : {BidiHelloResponse::ok(), BidiHelloResponse::rejected("full")}) {
    auto d = BidiHelloResponse::decode_msgpack(r.encode());
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, r);
  }
  // value() unwraps the result of create, so this line assumes these arguments are accepted.
  UniHello u{{SocketAddress::create(9, 77, true).value(), 3, -4}};
  auto du = UniHello::decode_msgpack(u.encode());
  ASSERT_TRUE(du);
  EXPECT_EQ(*du, u);
}

TEST(RoomMessages, DecodersAcceptAlternativeForms) {
  // {0: [32, 1, 2]}: variant by index, struct as array.
  auto uni = UniHello::decode_msgpack(Bytes{0x81, 0x00, 0x93, 0x20, 0x01, 0x02});
  ASSERT_TRUE(uni) << uni.error().message;
  EXPECT_EQ(*uni, (UniHello{{SocketAddress::from_raw(32), 1, 2}}));
  // {1: ["no way", "extra"]}: extra array elements are ignored.
  auto rej = BidiHelloResponse::decode_msgpack(
      Bytes{0x81, 0x01, 0x92, 0xA6, 0x6E, 0x6F, 0x20, 0x77, 0x61, 0x79, 0xA5, 0x65, 0x78, 0x74, 0x72, 0x61});
  ASSERT_TRUE(rej) << rej.error().message;
  EXPECT_EQ(*rej, BidiHelloResponse::rejected("no way"));
  // {"Rejected": {0: "why", "unknown": [1, 2]}}: field by index, unknown field ignored.
  auto idx = BidiHelloResponse::decode_msgpack(Bytes{0x81, 0xA8, 0x52, 0x65, 0x6A, 0x65, 0x63, 0x74, 0x65, 0x64, 0x82,
                                                     0x00, 0xA3, 0x77, 0x68, 0x79, 0xA7, 0x75, 0x6E, 0x6B, 0x6E, 0x6F,
                                                     0x77, 0x6E, 0x92, 0x01, 0x02});
  ASSERT_TRUE(idx) << idx.error().message;
  EXPECT_EQ(idx->message, "why");
  // {2: [[[5, 9]], False]}
  auto call = Call::decode_msgpack(Bytes{0x81, 0x02, 0x92, 0x91, 0x92, 0x05, 0x09, 0xC2});
  ASSERT_TRUE(call) << call.error().message;
  EXPECT_EQ(*call, (Call{SetChannelMasks{{{5, ChannelMask{9}}}, false}}));
  // {"Ok": []}
  auto ok = BidiHelloResponse::decode_msgpack(Bytes{0x81, 0xA2, 'O', 'k', 0x90});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->kind, BidiHelloResponse::Kind::Ok);
}

// Each message follows the serde style that the other implementation uses, so the exact strings
// are part of the test.
TEST(RoomMessages, DecodeFailures) {
  struct Case {
    Bytes bytes;
    std::string error;
  };
  // Covers an unknown name, index 2 when only indexes 0 and 1 exist, a missing field, a wrong
  // field type, a map with two entries where an enum needs one, a bare string, one extra byte
  // after a complete value, and input cut off before the payload.
  const std::vector<Case> cases = {
      {{0x81, 0xA3, 'B', 'a', 'd', 0x80}, "unknown variant `Bad`, expected `Ok` or `Rejected`"},
      {{0x81, 0x02, 0x80}, "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {{0x81, 0xA8, 'R', 'e', 'j', 'e', 'c', 't', 'e', 'd', 0x80}, "missing field `message`"},
      {{0x81, 0xA8, 'R', 'e', 'j', 'e', 'c', 't', 'e', 'd', 0x81, 0xA7, 'm', 'e', 's', 's', 'a', 'g', 'e', 0x05},
       "invalid type: integer `5`, expected a string"},
      {{0x82, 0xA2, 'O', 'k', 0x80, 0xA2, 'O', 'k', 0x80}, "invalid type: map, expected enum BidiHelloResponse"},
      {{0xA2, 'O', 'k'}, "invalid type: string \"Ok\", expected enum BidiHelloResponse"},
      {{0x81, 0xA2, 'O', 'k', 0x80, 0x00}, "trailing bytes"},
      {{0x81, 0xA2, 'O', 'k'}, "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    auto r = BidiHelloResponse::decode_msgpack(c.bytes);
    ASSERT_FALSE(r) << testing::PrintToString(c.bytes);
    EXPECT_EQ(r.error().message, c.error);
  }
  // UniHello has Socket as its only variant, so Room is unknown there even though HelloRoom uses
  // that name.
  auto bad_uni = UniHello::decode_msgpack(Bytes{0x81, 0xA4, 'R', 'o', 'o', 'm', 0x80});
  ASSERT_FALSE(bad_uni);
  EXPECT_EQ(bad_uni.error().message, "unknown variant `Room`, expected `Socket`");
  auto bad_call = Call::decode_msgpack(Bytes{0x81, 0xA1, 'X', 0x80});
  ASSERT_FALSE(bad_call);
  EXPECT_EQ(bad_call.error().message,
            "unknown variant `X`, expected one of `Ping`, `ChangeSelf`, `SetChannelMasks`, `SendMessage`");
  // User data that has no structured form: an extension value.
  auto ext = Call::decode_msgpack(Bytes{0x81, 0xAB, 'S', 'e', 'n', 'd', 'M', 'e', 's', 's', 'a', 'g', 'e', 0x81, 0xA7,
                                        'm', 'e', 's', 's', 'a', 'g', 'e', 0xD4, 0x01, 0x00});
  ASSERT_FALSE(ext);
  EXPECT_EQ(ext.error().message, "data did not match any variant of untagged enum UserData");
  // A channel above 63 in a position.
  HelloRoom h;
  h.token = "t";
  // The channel is the last value HelloRoom encodes here, so its byte is the final byte; changing
  // 63 to 64 exercises the range check on decode.
  h.positions = {Position{{}, {}, {}, Channel::unchecked(63)}};
  Bytes enc = h.encode();
  ASSERT_EQ(enc[enc.size() - 1], 63);
  enc.back() = 64;
  auto bad_channel = HelloRoom::decode_msgpack(enc);
  ASSERT_FALSE(bad_channel);
  EXPECT_EQ(bad_channel.error().message, "invalid channel");
  // Nesting beyond the depth limit is refused rather than converted.
  Bytes deep{0x81, 0xA5, 't', 'o', 'k', 'e', 'n', 0xA1, 't', 0xA9, 'u', 's', 'e', 'r', '_', 'd', 'a', 't', 'a'};
  // 5000 nested one-element arrays as user data; only the failure is asserted, not its message.
  deep.insert(deep.end(), 5000, 0x91);
  deep.push_back(0x00);
  auto too_deep = HelloRoom::decode_msgpack(deep);
  ASSERT_FALSE(too_deep);
}

TEST(RoomMessages, JsonDecoders) {
  auto send = Call::from_json_text(R"({"SendMessage": {"message": {"text": "hi"}}})");
  ASSERT_TRUE(send) << send.error().message;
  const auto& sm = std::get<SendMessage>(send->value);
  // peer_ids is absent from the JSON and decodes as an empty list.
  EXPECT_TRUE(sm.peer_ids.empty());
  ASSERT_NE(sm.message.as_structured(), nullptr);
  EXPECT_EQ(*sm.message.as_structured(), Json({{"text", "hi"}}));

  // 18446744073709551615 is 2^64 - 1, which must equal ChannelMask::all().
  auto masks = Call::from_json_text(R"({"SetChannelMasks": {"masks": [[3, 18446744073709551615]], "reset": true}})");
  ASSERT_TRUE(masks) << masks.error().message;
  EXPECT_EQ(*masks, (Call{SetChannelMasks{{{3, ChannelMask::all()}}, true}}));

  // User data from JSON is always structured, even a list of small integers.
  auto change = Call::from_json_text(R"({"ChangeSelf": {"user_data": [1, 2], "tags": null, "other": 1}})");
  ASSERT_TRUE(change) << change.error().message;
  const auto& pc = std::get<ChangeSelf>(change->value).change;
  ASSERT_TRUE(pc.user_data);
  EXPECT_FALSE(pc.user_data->is_bytes());
  EXPECT_FALSE(pc.tags);

  // Index 0 of the variant is Ping, matching the variant order above.
  EXPECT_EQ(Call::from_json_text(R"({"Ping": {"id": 7}})")->value.index(), 0u);
  auto neg = Call::from_json_text(R"({"Ping": {"id": -1}})");
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().message, "invalid value: integer `-1`, expected u64");
  auto missing = Call::from_json_text(R"({"SetChannelMasks": {"masks": []}})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `reset`");
  EXPECT_FALSE(Call::from_json_text("{not json"));
  // Leave is not one of the four Call variants.
  EXPECT_FALSE(Call::from_json_text(R"({"Leave": {}})"));

  auto hello = HelloRoom::from_json(Json::parse(
      R"({"token": "tk", "room_id": "lobby", "user_data": {"n": 1}, "parameters": {"z": 1, "a": [true]},
          "channel_masks": [[1, 2]], "positions": [{"x": {"bits": 16}, "y": {"bits": -1}, "z": {"bits": 0}, "channel": 2}],
          "platform_identifiers": ["p"], "unknown": 5})"));
  ASSERT_TRUE(hello) << hello.error().message;
  EXPECT_EQ(hello->token, "tk");
  EXPECT_EQ(hello->room_id, "lobby");
  // The key a comes first even though z comes first in the text, so parameters are held in key
  // order.
  EXPECT_EQ(hello->parameters.begin()->first, "a");
  EXPECT_EQ(hello->positions.at(0), (Position{{16}, {-1}, {0}, Channel::unchecked(2)}));
  // token is the only field shown to be required: room_id alone is not enough.
  EXPECT_EQ(HelloRoom::from_json(Json::parse(R"({"room_id": "x"})")).error().message, "missing field `token`");

  // to_json mirrors the MessagePack structure; byte strings become JSON binaries.
  EXPECT_EQ(BidiHelloResponse::rejected("no").to_json(), Json::parse(R"({"Rejected": {"message": "no"}})"));
  Json j = BidiHello{full_hello()}.to_json();
  // 70000 is kept as a plain number, and user data that was bytes becomes a JSON binary.
  EXPECT_EQ(j["Room"]["positions"][0]["z"]["bits"], 70000);
  EXPECT_TRUE(j["Room"]["user_data"].is_binary());
}

TEST(RoomMessages, InvalidUtf8IsRefusedNotThrown) {
  // {"Rejected": {"message": "\xFF"}} and a variant name that is not UTF-8.
  auto r = BidiHelloResponse::decode_msgpack(
      Bytes{0x81, 0xA8, 'R', 'e', 'j', 'e', 'c', 't', 'e', 'd', 0x81, 0xA7, 'm', 'e', 's', 's', 'a', 'g', 'e', 0xA1, 0xFF});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid value: byte array, expected a valid UTF-8 string");
  // Both inputs must come back as an error value rather than throwing.
  EXPECT_FALSE(BidiHello::decode_msgpack(Bytes{0xA2, 0x81, 0x80}));
  EXPECT_FALSE(BidiHelloResponse::decode_msgpack(Bytes{0x81, 0xA1, 0xC0, 0x80}));
  // Structured user data with a non-UTF-8 string has no JSON form.
  auto u = Call::decode_msgpack(Bytes{0x81, 0xAB, 'S', 'e', 'n', 'd', 'M', 'e', 's', 's', 'a', 'g', 'e', 0x81, 0xA7,
                                      'm', 'e', 's', 's', 'a', 'g', 'e', 0xA2, 0xED, 0xA0});
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message, "data did not match any variant of untagged enum UserData");
  // The first set ends with encodings of two, three and four bytes; in the refused set, the
  // two-byte prefix of the accepted three-byte sequence shows that a truncated sequence fails.
  for (std::string_view ok : {"", "abc", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) EXPECT_TRUE(is_valid_utf8(ok)) << ok;
  for (std::string_view bad : {"\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80", "\xFF"})
    EXPECT_FALSE(is_valid_utf8(bad));
}

TEST(RoomMessages, DeepJsonIsRefused) {
  std::string text = R"({"SendMessage": {"message": )";
  // 200000 levels of nesting is far past the limit; the error is expected instead of deep
  // recursion.
  text += std::string(200000, '[') + std::string(200000, ']') + "}}";
  auto r = Call::from_json_text(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
  // 1000 levels of user data are fine.
  std::string ok = R"({"SendMessage": {"message": )" + std::string(1000, '[') + std::string(1000, ']') + "}}";
  // The limit therefore lies between 1000 and 200000 levels.
  EXPECT_TRUE(Call::from_json_text(ok));
}
