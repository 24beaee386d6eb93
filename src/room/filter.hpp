// RPC filters: the byte-level hooks for user data and messages (RpcFilter),
// and the room's structured filter over outgoing calls and incoming events
// (RoomFilter), plus the join authorization parser.
#pragma once

#include "protocol/api.hpp"
#include "protocol/value.hpp"
#include "room/errors.hpp"
#include "util/result.hpp"

#include <msgpack.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velk::room {

using protocol::Bytes;
using protocol::ByteView;
using protocol::PeerId;

// Hooks see the data and return the bytes to use, or nullopt to reject.
// Hooks must not take the room's state lock and must not wait.
class RpcFilter {
 public:
  virtual ~RpcFilter() = default;
  virtual std::optional<Bytes> outgoing_user_data(ByteView data) = 0;
  virtual std::optional<Bytes> incoming_user_data(PeerId peer_id, ByteView data) = 0;
  virtual std::optional<Bytes> outgoing_message(ByteView data) = 0;
  virtual std::optional<Bytes> incoming_message(PeerId sender_peer_id, ByteView data) = 0;
};

// Passes everything through unchanged.
class NoFilter final : public RpcFilter {
 public:
  std::optional<Bytes> outgoing_user_data(ByteView d) override { return Bytes(d.begin(), d.end()); }
  std::optional<Bytes> incoming_user_data(PeerId, ByteView d) override { return Bytes(d.begin(), d.end()); }
  std::optional<Bytes> outgoing_message(ByteView d) override { return Bytes(d.begin(), d.end()); }
  std::optional<Bytes> incoming_message(PeerId, ByteView d) override { return Bytes(d.begin(), d.end()); }
};

struct FilterError {
  std::string text;
};

// The packed form of a value: bytes stay as they are, a structured value is
// encoded as one MessagePack value. Error text: "packing user value".
Result<Bytes, FilterError> pack_value(const protocol::api::UserData& user_data);
// One MessagePack value filling all of `bytes`, or else the bytes themselves as a byte string.
protocol::api::UserData unpack_value(ByteView bytes);

// The join authorization: a JSON string (the token), a JSON object read as a
// HelloRoom (its user data packed), or anything else taken as the token text.
Result<protocol::api::HelloRoom, FilterError> parse_authorization(std::string_view text);

// The stored (packed) own user data through the filter's outgoing hook.
Result<Bytes, RoomError> filter_user_data(RpcFilter& filter, const protocol::api::UserData& user_data);

// A MessagePack value written as compact JSON text in its own member order: bin as arrays of
// byte values, extension values as [type, [bytes]], keys that are not text as the text of
// their JSON form. Non-finite floats, which JSON has no number for, are written as number
// tokens no JSON writer produces and that read as zero anywhere else: NaN as 0E+999, +inf
// as 0E+998 and -inf as -0E+998 (the binding reads them back as the floats). Nullopt when it
// cannot be written: text that is not UTF-8, a key that is an array or a map, nesting deeper
// than 1100 levels.
std::optional<std::string> msgpack_to_json_text(const msgpack::object& value);

// An event's field map, editable in place (entry order kept).
struct Field {
  msgpack::object key;
  msgpack::object value;
};

// What the room filter reads and changes of its room: the stored hello (under the room's state
// lock), the own peer id and the count of dropped events. The room implements it; the filter
// needs nothing else of the room (and none of its networking code).
class FilterRoomState {
 public:
  virtual ~FilterRoomState() = default;
  virtual void edit_hello(const std::function<void(protocol::api::HelloRoom&)>& edit) = 0;
  virtual void set_own_peer_id(PeerId id) = 0;
  virtual void count_dropped_event() = 0;
};

class RoomFilter {
 public:
  RoomFilter(std::shared_ptr<RpcFilter> filter, std::weak_ptr<FilterRoomState> room)
      : filter_(std::move(filter)), room_(std::move(room)) {}

  Result<protocol::api::Call, FilterError> filter_outgoing(protocol::api::Call call);
  // The JSON text of the event to deliver, or nullopt: dropped, and counted in the room's
  // dropped events, whatever the reason (not a map of one named entry, a name that is not
  // UTF-8 text, fields that are not a map, refused by a hook, no JSON form).
  std::optional<std::string> filter_incoming(const msgpack::object& value);
  // Counts an event dropped before it reached the filter (for example one with too many elements).
  void count_dropped(std::string_view why);

  RpcFilter& rpc_filter() { return *filter_; }

 private:
  std::shared_ptr<RpcFilter> filter_;
  std::weak_ptr<FilterRoomState> room_;
};

}  // namespace velk::room
