#include "protocol/api.hpp"

#include <cmath>
#include <limits>

#include "protocol/msgpack_rw.hpp"

namespace velk::protocol::api {
namespace {

using Obj = msgpack::object;

// Messages may quote received text (variant names): they stay valid UTF-8.
MessageError fail(std::string m) { return MessageError{escape_invalid_utf8(m)}; }

// How a value is named in "invalid type" messages.
std::string describe(const Obj& o) {
  switch (o.type) {
    case msgpack::type::NIL: return "unit value";
    case msgpack::type::BOOLEAN: return std::string("boolean `") + (o.via.boolean ? "true" : "false") + "`";
    case msgpack::type::POSITIVE_INTEGER: return "integer `" + std::to_string(o.via.u64) + "`";
    case msgpack::type::NEGATIVE_INTEGER: return "integer `" + std::to_string(o.via.i64) + "`";
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64: return "floating point `" + Json(o.via.f64).dump() + "`";
    case msgpack::type::STR:
      return "string " + Json(std::string(o.via.str.ptr, o.via.str.size)).dump(-1, ' ', false, Json::error_handler_t::replace);
    case msgpack::type::BIN: return "byte array";
    case msgpack::type::ARRAY: return "sequence";
    case msgpack::type::MAP: return "map";
    default: return "extension value";
  }
}

MessageError invalid_type(const Obj& o, const std::string& expected) {
  return fail("invalid type: " + describe(o) + ", expected " + expected);
}

std::string variant_list(std::initializer_list<const char*> names) {
  std::string s;
  std::size_t i = 0;
  const std::size_t n = names.size();
  for (const char* name : names) {
    if (i > 0) s += (n == 2) ? " or " : ", ";
    s += std::string("`") + name + "`";
    ++i;
  }
  return n > 2 ? "one of " + s : s;
}

// ---- scalar readers -----------------------------------------------------------------------

template <class T>
Decoded<T> get_uint(const Obj& o, const char* expected) {
  if (o.type == msgpack::type::POSITIVE_INTEGER) {
    if (o.via.u64 > std::numeric_limits<T>::max())
      return Err(fail("invalid value: integer `" + std::to_string(o.via.u64) + "`, expected " + expected));
    return static_cast<T>(o.via.u64);
  }
  if (o.type == msgpack::type::NEGATIVE_INTEGER)
    return Err(fail("invalid value: integer `" + std::to_string(o.via.i64) + "`, expected " + expected));
  return Err(invalid_type(o, expected));
}

Decoded<std::int32_t> get_i32(const Obj& o) {
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  if (o.type == msgpack::type::POSITIVE_INTEGER) {
    if (o.via.u64 > static_cast<std::uint64_t>(hi))
      return Err(fail("invalid value: integer `" + std::to_string(o.via.u64) + "`, expected i32"));
    return static_cast<std::int32_t>(o.via.u64);
  }
  if (o.type == msgpack::type::NEGATIVE_INTEGER) {
    if (o.via.i64 < lo) return Err(fail("invalid value: integer `" + std::to_string(o.via.i64) + "`, expected i32"));
    return static_cast<std::int32_t>(o.via.i64);
  }
  return Err(invalid_type(o, "i32"));
}

Decoded<bool> get_bool(const Obj& o) {
  if (o.type != msgpack::type::BOOLEAN) return Err(invalid_type(o, "a boolean"));
  return o.via.boolean;
}

Decoded<std::string> get_string(const Obj& o) {
  if (o.type != msgpack::type::STR) return Err(invalid_type(o, "a string"));
  std::string_view sv(o.via.str.ptr, o.via.str.size);
  if (!is_valid_utf8(sv)) return Err(fail("invalid value: byte array, expected a valid UTF-8 string"));
  return std::string(sv);
}

template <class F>
auto get_list(const Obj& o, F&& elem) -> Decoded<std::vector<typename std::invoke_result_t<F, const Obj&>::value_type>> {
  using T = typename std::invoke_result_t<F, const Obj&>::value_type;
  if (o.type != msgpack::type::ARRAY) return Err(invalid_type(o, "a sequence"));
  std::vector<T> out;
  out.reserve(o.via.array.size);
  for (std::uint32_t i = 0; i < o.via.array.size; ++i) {
    auto v = elem(o.via.array.ptr[i]);
    if (!v) return Err(std::move(v).error());
    out.push_back(std::move(*v));
  }
  return out;
}

// ---- structs and enums ----------------------------------------------------------------------

// The fields of a struct given as a map (by name or index) or as an array (by position).
class Fields {
 public:
  static Decoded<Fields> read(const Obj& o, const char* struct_name, std::initializer_list<const char*> names) {
    Fields f;
    f.names_.assign(names.begin(), names.end());
    f.values_.assign(names.size(), nullptr);
    if (o.type == msgpack::type::ARRAY) {
      for (std::uint32_t i = 0; i < o.via.array.size && i < names.size(); ++i) f.values_[i] = &o.via.array.ptr[i];
      return f;
    }
    if (o.type != msgpack::type::MAP) return Err(invalid_type(o, std::string("struct ") + struct_name));
    for (std::uint32_t i = 0; i < o.via.map.size; ++i) {
      const auto& kv = o.via.map.ptr[i];
      std::size_t index = names.size();
      if (kv.key.type == msgpack::type::STR) {
        const std::string_view key(kv.key.via.str.ptr, kv.key.via.str.size);
        for (std::size_t k = 0; k < names.size(); ++k)
          if (key == f.names_[k]) index = k;
      } else if (kv.key.type == msgpack::type::POSITIVE_INTEGER && kv.key.via.u64 < names.size()) {
        index = static_cast<std::size_t>(kv.key.via.u64);
      }
      if (index == names.size()) continue;  // unknown fields are ignored
      if (f.values_[index]) return Err(fail(std::string("duplicate field `") + f.names_[index] + "`"));
      f.values_[index] = &kv.val;
    }
    return f;
  }

  const Obj* get(std::size_t i) const { return values_[i]; }
  Decoded<const Obj*> require(std::size_t i) const {
    if (!values_[i]) return Err(fail(std::string("missing field `") + names_[i] + "`"));
    return values_[i];
  }

 private:
  std::vector<const char*> names_;
  std::vector<const Obj*> values_;
};

struct VariantRef {
  std::size_t index;
  const Obj* content;
};

Decoded<VariantRef> read_variant(const Obj& o, const char* enum_name, std::initializer_list<const char*> names) {
  if (o.type != msgpack::type::MAP || o.via.map.size != 1)
    return Err(invalid_type(o, std::string("enum ") + enum_name));
  const auto& kv = o.via.map.ptr[0];
  if (kv.key.type == msgpack::type::STR) {
    const std::string_view key(kv.key.via.str.ptr, kv.key.via.str.size);
    std::size_t i = 0;
    for (const char* name : names) {
      if (key == name) return VariantRef{i, &kv.val};
      ++i;
    }
    return Err(fail("unknown variant `" + std::string(key) + "`, expected " + variant_list(names)));
  }
  if (kv.key.type == msgpack::type::POSITIVE_INTEGER) {
    if (kv.key.via.u64 < names.size()) return VariantRef{static_cast<std::size_t>(kv.key.via.u64), &kv.val};
    return Err(fail("invalid value: integer `" + std::to_string(kv.key.via.u64) +
                    "`, expected variant index 0 <= i < " + std::to_string(names.size())));
  }
  return Err(invalid_type(kv.key, "variant identifier"));
}

// ---- value types ----------------------------------------------------------------------------

Decoded<UserData> get_user_data(const Obj& o) {
  if (o.type == msgpack::type::BIN) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(o.via.bin.ptr);
    return UserData::bytes(Bytes(p, p + o.via.bin.size));
  }
  auto j = msgpack_to_json(o);
  if (!j) return Err(fail("data did not match any variant of untagged enum UserData"));
  return UserData::structured(std::move(*j));
}

Decoded<Parameters> get_parameters(const Obj& o) {
  if (o.type != msgpack::type::MAP) return Err(invalid_type(o, "a map"));
  Parameters out;
  for (std::uint32_t i = 0; i < o.via.map.size; ++i) {
    const auto& kv = o.via.map.ptr[i];
    auto key = get_string(kv.key);
    if (!key) return Err(std::move(key).error());
    auto v = msgpack_to_json(kv.val);
    if (!v) return Err(invalid_type(kv.val, "any valid JSON value"));
    out[std::move(*key)] = std::move(*v);
  }
  return out;
}

Decoded<ChannelMaskEntry> get_mask_entry(const Obj& o) {
  if (o.type != msgpack::type::ARRAY) return Err(invalid_type(o, "a tuple of size 2"));
  if (o.via.array.size != 2)
    return Err(fail("invalid length " + std::to_string(o.via.array.size) + ", expected a tuple of size 2"));
  auto peer = get_uint<std::uint32_t>(o.via.array.ptr[0], "u32");
  if (!peer) return Err(std::move(peer).error());
  auto mask = get_uint<std::uint64_t>(o.via.array.ptr[1], "u64");
  if (!mask) return Err(std::move(mask).error());
  return ChannelMaskEntry{*peer, ChannelMask{*mask}};
}

Decoded<Fixed> get_fixed(const Obj& o) {
  auto f = Fields::read(o, "Fixed", {"bits"});
  if (!f) return Err(std::move(f).error());
  auto bits = f->require(0);
  if (!bits) return Err(std::move(bits).error());
  auto v = get_i32(**bits);
  if (!v) return Err(std::move(v).error());
  return Fixed{*v};
}

Decoded<Position> get_position(const Obj& o) {
  auto f = Fields::read(o, "Position", {"x", "y", "z", "channel"});
  if (!f) return Err(std::move(f).error());
  Position p;
  Fixed* coords[3] = {&p.x, &p.y, &p.z};
  for (std::size_t i = 0; i < 3; ++i) {
    auto c = f->require(i);
    if (!c) return Err(std::move(c).error());
    auto v = get_fixed(**c);
    if (!v) return Err(std::move(v).error());
    *coords[i] = *v;
  }
  auto ch = f->require(3);
  if (!ch) return Err(std::move(ch).error());
  auto raw = get_uint<std::uint8_t>(**ch, "u8");
  if (!raw) return Err(std::move(raw).error());
  auto channel = Channel::create(*raw);
  if (!channel) return Err(fail(channel.error().message()));
  p.channel = *channel;
  return p;
}

// ---- writers --------------------------------------------------------------------------------

void write_user_data(ByteWriter& w, const UserData& u) {
  if (const Bytes* b = u.as_bytes()) mp::write_bin(w, *b);
  else write_json_msgpack(w, *u.as_structured());
}

void write_parameters(ByteWriter& w, const Parameters& p) {
  mp::write_map_len(w, static_cast<std::uint32_t>(p.size()));
  for (const auto& [k, v] : p) {
    mp::write_str(w, k);
    write_json_msgpack(w, v);
  }
}

void write_masks(ByteWriter& w, const std::vector<ChannelMaskEntry>& masks) {
  mp::write_array_len(w, static_cast<std::uint32_t>(masks.size()));
  for (const auto& [peer, mask] : masks) {
    mp::write_array_len(w, 2);
    mp::write_uint(w, peer);
    mp::write_uint(w, mask.bits);
  }
}

void write_position(ByteWriter& w, const Position& p) {
  mp::write_map_len(w, 4);
  const std::pair<const char*, Fixed> coords[3] = {{"x", p.x}, {"y", p.y}, {"z", p.z}};
  for (const auto& [name, v] : coords) {
    mp::write_str(w, name);
    mp::write_map_len(w, 1);
    mp::write_str(w, "bits");
    mp::write_int(w, v.bits);
  }
  mp::write_str(w, "channel");
  mp::write_uint(w, p.channel.value());
}

void write_strings(ByteWriter& w, const std::vector<std::string>& v) {
  mp::write_array_len(w, static_cast<std::uint32_t>(v.size()));
  for (const auto& s : v) mp::write_str(w, s);
}

template <class T>
Bytes encode_of(const T& m) {
  Bytes out;
  ByteWriter w(out);
  m.encode_msgpack(w);
  return out;
}

// JSON form of an encoded message (null when it is nested too deeply to convert).
Json json_of(const Bytes& encoded) {
  auto h = unpack_value(encoded);
  if (!h) return Json();
  return msgpack_to_json(h->get()).value_or(Json());
}

template <class T, class F>
Decoded<T> decode_bytes(ByteView bytes, F&& from_obj) {
  auto h = unpack_value(bytes);
  if (!h) return Err(fail(h.error().message));
  return from_obj(h->get());
}

// ---- per-message readers --------------------------------------------------------------------

Decoded<HelloRoom> hello_room_from(const Obj& o) {
  auto f = Fields::read(o, "HelloRoom",
                        {"token", "room_id", "user_data", "parameters", "channel_masks", "positions",
                         "platform_identifiers"});
  if (!f) return Err(std::move(f).error());
  HelloRoom h;
  auto token = f->require(0);
  if (!token) return Err(std::move(token).error());
  auto t = get_string(**token);
  if (!t) return Err(std::move(t).error());
  h.token = std::move(*t);
  if (const Obj* v = f->get(1); v && v->type != msgpack::type::NIL) {
    auto s = get_string(*v);
    if (!s) return Err(std::move(s).error());
    h.room_id = std::move(*s);
  }
  if (const Obj* v = f->get(2)) {
    auto u = get_user_data(*v);
    if (!u) return Err(std::move(u).error());
    h.user_data = std::move(*u);
  }
  if (const Obj* v = f->get(3)) {
    auto p = get_parameters(*v);
    if (!p) return Err(std::move(p).error());
    h.parameters = std::move(*p);
  }
  if (const Obj* v = f->get(4)) {
    auto m = get_list(*v, get_mask_entry);
    if (!m) return Err(std::move(m).error());
    h.channel_masks = std::move(*m);
  }
  if (const Obj* v = f->get(5)) {
    auto p = get_list(*v, get_position);
    if (!p) return Err(std::move(p).error());
    h.positions = std::move(*p);
  }
  if (const Obj* v = f->get(6)) {
    auto s = get_list(*v, get_string);
    if (!s) return Err(std::move(s).error());
    h.platform_identifiers = std::move(*s);
  }
  return h;
}

Decoded<HelloSocket> hello_socket_from(const Obj& o) {
  auto f = Fields::read(o, "HelloSocket", {"address", "priority", "label"});
  if (!f) return Err(std::move(f).error());
  HelloSocket h;
  auto a = f->require(0);
  if (!a) return Err(std::move(a).error());
  auto addr = get_uint<std::uint64_t>(**a, "u64");
  if (!addr) return Err(std::move(addr).error());
  h.address = SocketAddress::from_raw(*addr);
  std::int32_t* ints[2] = {&h.priority, &h.label};
  for (std::size_t i = 0; i < 2; ++i) {
    auto v = f->require(i + 1);
    if (!v) return Err(std::move(v).error());
    auto n = get_i32(**v);
    if (!n) return Err(std::move(n).error());
    *ints[i] = *n;
  }
  return h;
}

Decoded<PeerChange> peer_change_from(const Obj& o) {
  auto f = Fields::read(o, "PeerChange", {"user_data", "tags", "parameters"});
  if (!f) return Err(std::move(f).error());
  PeerChange c;
  if (const Obj* v = f->get(0); v && v->type != msgpack::type::NIL) {
    auto u = get_user_data(*v);
    if (!u) return Err(std::move(u).error());
    c.user_data = std::move(*u);
  }
  if (const Obj* v = f->get(1); v && v->type != msgpack::type::NIL) {
    auto t = get_list(*v, get_string);
    if (!t) return Err(std::move(t).error());
    c.tags = std::move(*t);
  }
  if (const Obj* v = f->get(2); v && v->type != msgpack::type::NIL) {
    auto p = get_parameters(*v);
    if (!p) return Err(std::move(p).error());
    c.parameters = std::move(*p);
  }
  return c;
}

Decoded<Call> call_from(const Obj& o) {
  auto var = read_variant(o, "Call", {"Ping", "ChangeSelf", "SetChannelMasks", "SendMessage"});
  if (!var) return Err(std::move(var).error());
  const Obj& c = *var->content;
  switch (var->index) {
    case 0: {
      auto f = Fields::read(c, "Ping", {"id"});
      if (!f) return Err(std::move(f).error());
      auto id = f->require(0);
      if (!id) return Err(std::move(id).error());
      auto v = get_uint<std::uint64_t>(**id, "u64");
      if (!v) return Err(std::move(v).error());
      return Call{Ping{*v}};
    }
    case 1: {
      auto p = peer_change_from(c);
      if (!p) return Err(std::move(p).error());
      return Call{ChangeSelf{std::move(*p)}};
    }
    case 2: {
      auto f = Fields::read(c, "SetChannelMasks", {"masks", "reset"});
      if (!f) return Err(std::move(f).error());
      auto m = f->require(0);
      if (!m) return Err(std::move(m).error());
      auto masks = get_list(**m, get_mask_entry);
      if (!masks) return Err(std::move(masks).error());
      auto r = f->require(1);
      if (!r) return Err(std::move(r).error());
      auto reset = get_bool(**r);
      if (!reset) return Err(std::move(reset).error());
      Call call;
      call.value.emplace<SetChannelMasks>(SetChannelMasks{std::move(*masks), *reset});
      return call;
    }
    default: {
      auto f = Fields::read(c, "SendMessage", {"peer_ids", "message"});
      if (!f) return Err(std::move(f).error());
      // Absent peer ids read as an empty list: applications send {"SendMessage": {"message": m}}.
      std::vector<PeerId> peer_ids;
      if (const Obj* p = f->get(0)) {
        auto peers = get_list(*p, [](const Obj& e) { return get_uint<std::uint32_t>(e, "u32"); });
        if (!peers) return Err(std::move(peers).error());
        peer_ids = std::move(*peers);
      }
      auto m = f->require(1);
      if (!m) return Err(std::move(m).error());
      auto msg = get_user_data(**m);
      if (!msg) return Err(std::move(msg).error());
      return Call{SendMessage{std::move(peer_ids), std::move(*msg)}};
    }
  }
}

}  // namespace

// ---- UserData -------------------------------------------------------------------------------

void UserData::encode_msgpack(ByteWriter& w) const { write_user_data(w, *this); }
Json UserData::to_json() const { return json_of(encode_of(*this)); }

// ---- HelloRoom ------------------------------------------------------------------------------

void HelloRoom::encode_msgpack(ByteWriter& w) const {
  const bool with_user_data = !user_data.is_empty_bytes();
  const std::uint32_t n = 1 + (room_id ? 1 : 0) + (with_user_data ? 1 : 0) + (!parameters.empty() ? 1 : 0) +
                          (!channel_masks.empty() ? 1 : 0) + (!positions.empty() ? 1 : 0) +
                          (!platform_identifiers.empty() ? 1 : 0);
  mp::write_map_len(w, n);
  mp::write_str(w, "token");
  mp::write_str(w, token);
  if (room_id) {
    mp::write_str(w, "room_id");
    mp::write_str(w, *room_id);
  }
  if (with_user_data) {
    mp::write_str(w, "user_data");
    write_user_data(w, user_data);
  }
  if (!parameters.empty()) {
    mp::write_str(w, "parameters");
    write_parameters(w, parameters);
  }
  if (!channel_masks.empty()) {
    mp::write_str(w, "channel_masks");
    write_masks(w, channel_masks);
  }
  if (!positions.empty()) {
    mp::write_str(w, "positions");
    mp::write_array_len(w, static_cast<std::uint32_t>(positions.size()));
    for (const auto& p : positions) write_position(w, p);
  }
  if (!platform_identifiers.empty()) {
    mp::write_str(w, "platform_identifiers");
    write_strings(w, platform_identifiers);
  }
}

Bytes HelloRoom::encode() const { return encode_of(*this); }
Json HelloRoom::to_json() const { return json_of(encode()); }
Decoded<HelloRoom> HelloRoom::decode_msgpack(ByteView bytes) { return decode_bytes<HelloRoom>(bytes, hello_room_from); }
Decoded<HelloRoom> HelloRoom::from_json(const Json& value) {
  auto bytes = json_to_msgpack_limited(value);
  if (!bytes) return Err(fail("recursion limit exceeded"));
  return decode_bytes<HelloRoom>(*bytes, hello_room_from);
}

// ---- BidiHello ------------------------------------------------------------------------------

void BidiHello::encode_msgpack(ByteWriter& w) const {
  mp::write_map_len(w, 1);
  mp::write_str(w, "Room");
  room.encode_msgpack(w);
}
Bytes BidiHello::encode() const { return encode_of(*this); }
Json BidiHello::to_json() const { return json_of(encode()); }
Decoded<BidiHello> BidiHello::decode_msgpack(ByteView bytes) {
  return decode_bytes<BidiHello>(bytes, [](const Obj& o) -> Decoded<BidiHello> {
    auto var = read_variant(o, "BidiHello", {"Room"});
    if (!var) return Err(std::move(var).error());
    auto h = hello_room_from(*var->content);
    if (!h) return Err(std::move(h).error());
    return BidiHello{std::move(*h)};
  });
}

// ---- BidiHelloResponse ----------------------------------------------------------------------

void BidiHelloResponse::encode_msgpack(ByteWriter& w) const {
  mp::write_map_len(w, 1);
  if (kind == Kind::Ok) {
    mp::write_str(w, "Ok");
    mp::write_map_len(w, 0);
  } else {
    mp::write_str(w, "Rejected");
    mp::write_map_len(w, 1);
    mp::write_str(w, "message");
    mp::write_str(w, message);
  }
}
Bytes BidiHelloResponse::encode() const { return encode_of(*this); }
Json BidiHelloResponse::to_json() const { return json_of(encode()); }
Decoded<BidiHelloResponse> BidiHelloResponse::decode_msgpack(ByteView bytes) {
  return decode_bytes<BidiHelloResponse>(bytes, [](const Obj& o) -> Decoded<BidiHelloResponse> {
    auto var = read_variant(o, "BidiHelloResponse", {"Ok", "Rejected"});
    if (!var) return Err(std::move(var).error());
    if (var->index == 0) {
      auto f = Fields::read(*var->content, "Ok", {});
      if (!f) return Err(std::move(f).error());
      return BidiHelloResponse::ok();
    }
    auto f = Fields::read(*var->content, "Rejected", {"message"});
    if (!f) return Err(std::move(f).error());
    auto m = f->require(0);
    if (!m) return Err(std::move(m).error());
    auto s = get_string(**m);
    if (!s) return Err(std::move(s).error());
    return BidiHelloResponse::rejected(std::move(*s));
  });
}

// ---- HelloSocket / UniHello -----------------------------------------------------------------

void HelloSocket::encode_msgpack(ByteWriter& w) const {
  mp::write_map_len(w, 3);
  mp::write_str(w, "address");
  mp::write_uint(w, address.raw());
  mp::write_str(w, "priority");
  mp::write_int(w, priority);
  mp::write_str(w, "label");
  mp::write_int(w, label);
}
Bytes HelloSocket::encode() const { return encode_of(*this); }
Json HelloSocket::to_json() const { return json_of(encode()); }
Decoded<HelloSocket> HelloSocket::decode_msgpack(ByteView bytes) {
  return decode_bytes<HelloSocket>(bytes, hello_socket_from);
}

void UniHello::encode_msgpack(ByteWriter& w) const {
  mp::write_map_len(w, 1);
  mp::write_str(w, "Socket");
  socket.encode_msgpack(w);
}
Bytes UniHello::encode() const { return encode_of(*this); }
Json UniHello::to_json() const { return json_of(encode()); }
Decoded<UniHello> UniHello::decode_msgpack(ByteView bytes) {
  return decode_bytes<UniHello>(bytes, [](const Obj& o) -> Decoded<UniHello> {
    auto var = read_variant(o, "UniHello", {"Socket"});
    if (!var) return Err(std::move(var).error());
    auto h = hello_socket_from(*var->content);
    if (!h) return Err(std::move(h).error());
    return UniHello{*h};
  });
}

// ---- PeerChange / Call ----------------------------------------------------------------------

void PeerChange::encode_msgpack(ByteWriter& w) const {
  mp::write_map_len(w, (user_data ? 1 : 0) + (tags ? 1 : 0) + (parameters ? 1 : 0));
  if (user_data) {
    mp::write_str(w, "user_data");
    write_user_data(w, *user_data);
  }
  if (tags) {
    mp::write_str(w, "tags");
    write_strings(w, *tags);
  }
  if (parameters) {
    mp::write_str(w, "parameters");
    write_parameters(w, *parameters);
  }
}
Json PeerChange::to_json() const { return json_of(encode_of(*this)); }

void Call::encode_msgpack(ByteWriter& w) const {
  mp::write_map_len(w, 1);
  if (const auto* p = std::get_if<Ping>(&value)) {
    mp::write_str(w, "Ping");
    mp::write_map_len(w, 1);
    mp::write_str(w, "id");
    mp::write_uint(w, p->id);
  } else if (const auto* c = std::get_if<ChangeSelf>(&value)) {
    mp::write_str(w, "ChangeSelf");
    c->change.encode_msgpack(w);
  } else if (const auto* s = std::get_if<SetChannelMasks>(&value)) {
    mp::write_str(w, "SetChannelMasks");
    mp::write_map_len(w, 2);
    mp::write_str(w, "masks");
    write_masks(w, s->masks);
    mp::write_str(w, "reset");
    mp::write_bool(w, s->reset);
  } else {
    const auto& m = std::get<SendMessage>(value);
    mp::write_str(w, "SendMessage");
    mp::write_map_len(w, 2);
    mp::write_str(w, "peer_ids");
    mp::write_array_len(w, static_cast<std::uint32_t>(m.peer_ids.size()));
    for (PeerId p : m.peer_ids) mp::write_uint(w, p);
    mp::write_str(w, "message");
    write_user_data(w, m.message);
  }
}
Bytes Call::encode() const { return encode_of(*this); }
Json Call::to_json() const { return json_of(encode()); }
Decoded<Call> Call::decode_msgpack(ByteView bytes) { return decode_bytes<Call>(bytes, call_from); }
Decoded<Call> Call::from_json(const Json& value) {
  auto bytes = json_to_msgpack_limited(value);
  if (!bytes) return Err(fail("recursion limit exceeded"));
  return decode_bytes<Call>(*bytes, call_from);
}
Decoded<Call> Call::from_json_text(std::string_view text) {
  Json j;
  try {
    j = Json::parse(text);
  } catch (const Json::exception& e) {
    return Err(fail(e.what()));
  }
  return from_json(j);
}

}  // namespace velk::protocol::api
