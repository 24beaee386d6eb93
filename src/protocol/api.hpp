// Room API messages exchanged with the room server on the WebTransport session.
//
// MessagePack form (what the encoders write):
//   struct            map of field name -> value, in field order; optional fields left out
//   enum variant      map with one entry: variant name -> content
//   PeerId, ChannelMask, SocketAddress   the inner integer
//   pair / list       array;  text: str;  byte string: bin;  integers in the smallest form
// Decoders also accept a struct as an array of its fields in order (or a map keyed by field
// index), and a variant named by its index. Unknown fields are ignored; unknown variants are
// refused. The JSON decoders accept the same shapes as JSON objects.
//
// Every type converts to a JSON value (`to_json`) with the same structure as its MessagePack
// form (byte strings become JSON binary values), for the Python layer and diagnostics.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/codec.hpp"
#include "protocol/io.hpp"
#include "protocol/position.hpp"
#include "protocol/types.hpp"
#include "protocol/value.hpp"
#include "util/result.hpp"

namespace velk::protocol::api {

// A structured-value decoding failure; `message` is the reader's text, for example
// "missing field `token`" or "unknown variant `Foo`, expected `Ok` or `Rejected`".
struct MessageError {
  std::string message;
};

template <class T>
using Decoded = Result<T, MessageError>;

// An application payload: a byte string (written as bin) or any structured value (written as
// that MessagePack value). Read from JSON it is always the structured form.
struct UserData {
  std::variant<Bytes, Json> value;

  static UserData bytes(Bytes b) { return {std::move(b)}; }
  static UserData structured(Json j) { return {std::move(j)}; }

  bool is_bytes() const noexcept { return value.index() == 0; }
  bool is_empty_bytes() const noexcept { return is_bytes() && std::get<0>(value).empty(); }
  const Bytes* as_bytes() const noexcept { return std::get_if<Bytes>(&value); }
  const Json* as_structured() const noexcept { return std::get_if<Json>(&value); }

  void encode_msgpack(ByteWriter& w) const;
  Json to_json() const;
  bool operator==(const UserData&) const = default;
};

using ChannelMaskEntry = std::pair<PeerId, ChannelMask>;
using Parameters = std::map<std::string, Json>;  // sorted keys

struct HelloRoom {
  std::string token;
  std::optional<std::string> room_id;
  UserData user_data = UserData::bytes({});      // omitted when an empty byte string
  Parameters parameters;                          // omitted when empty
  std::vector<ChannelMaskEntry> channel_masks;    // omitted when empty
  std::vector<Position> positions;                // omitted when empty
  std::vector<std::string> platform_identifiers;  // omitted when empty

  void encode_msgpack(ByteWriter& w) const;
  Bytes encode() const;
  Json to_json() const;
  static Decoded<HelloRoom> decode_msgpack(ByteView bytes);
  static Decoded<HelloRoom> from_json(const Json& value);
  bool operator==(const HelloRoom&) const = default;
};

// The client's first message on the room stream: {"Room": HelloRoom}.
struct BidiHello {
  HelloRoom room;

  void encode_msgpack(ByteWriter& w) const;
  Bytes encode() const;
  Json to_json() const;
  static Decoded<BidiHello> decode_msgpack(ByteView bytes);
  bool operator==(const BidiHello&) const = default;
};

// The server's answer: {"Ok": {}} or {"Rejected": {"message": text}}.
struct BidiHelloResponse {
  enum class Kind { Ok, Rejected } kind = Kind::Ok;
  std::string message;  // Rejected: the server's reason

  static BidiHelloResponse ok() { return {Kind::Ok, {}}; }
  static BidiHelloResponse rejected(std::string m) { return {Kind::Rejected, std::move(m)}; }

  void encode_msgpack(ByteWriter& w) const;
  Bytes encode() const;
  Json to_json() const;
  static Decoded<BidiHelloResponse> decode_msgpack(ByteView bytes);
  bool operator==(const BidiHelloResponse&) const = default;
};

struct HelloSocket {
  SocketAddress address;
  std::int32_t priority = 0;
  std::int32_t label = 0;

  void encode_msgpack(ByteWriter& w) const;
  Bytes encode() const;
  Json to_json() const;
  static Decoded<HelloSocket> decode_msgpack(ByteView bytes);
  bool operator==(const HelloSocket&) const = default;
};

// The first message of every reliable peer socket stream: {"Socket": HelloSocket}.
struct UniHello {
  HelloSocket socket;

  void encode_msgpack(ByteWriter& w) const;
  Bytes encode() const;
  Json to_json() const;
  static Decoded<UniHello> decode_msgpack(ByteView bytes);
  bool operator==(const UniHello&) const = default;
};

// A change of the own peer's data; absent fields are left out.
struct PeerChange {
  std::optional<UserData> user_data;
  std::optional<std::vector<std::string>> tags;
  std::optional<Parameters> parameters;

  void encode_msgpack(ByteWriter& w) const;
  Json to_json() const;
  bool operator==(const PeerChange&) const = default;
};

struct Ping {
  std::uint64_t id = 0;
  bool operator==(const Ping&) const = default;
};
struct ChangeSelf {
  PeerChange change;
  bool operator==(const ChangeSelf&) const = default;
};
struct SetChannelMasks {
  std::vector<ChannelMaskEntry> masks;
  bool reset = false;
  bool operator==(const SetChannelMasks&) const = default;
};
struct SendMessage {
  std::vector<PeerId> peer_ids;
  UserData message;
  bool operator==(const SendMessage&) const = default;
};

// Requests from the client on the room stream.
struct Call {
  std::variant<Ping, ChangeSelf, SetChannelMasks, SendMessage> value;

  void encode_msgpack(ByteWriter& w) const;
  Bytes encode() const;
  Json to_json() const;
  static Decoded<Call> decode_msgpack(ByteView bytes);
  static Decoded<Call> from_json(const Json& value);
  // Parses JSON text first; a parse failure carries the JSON reader's description.
  static Decoded<Call> from_json_text(std::string_view text);
  bool operator==(const Call&) const = default;
};

}  // namespace velk::protocol::api
