#include "room/filter.hpp"

#include "util/log.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <list>

namespace velk::room {

using protocol::Json;

namespace {
constexpr const char* kNanToken = "0E+999";
constexpr const char* kInfinityToken = "0E+998";
constexpr const char* kNegativeInfinityToken = "-0E+998";
}  // namespace
using protocol::api::UserData;

namespace {

bool valid_utf8(const char* s, std::size_t n) { return protocol::is_valid_utf8(std::string_view(s, n)); }

// The decimal text of each byte value, as "[1,2,3]" needs it (byte strings of megabytes).
struct ByteDecimals {
  char text[256][4];
  unsigned char size[256];
  ByteDecimals() {
    for (unsigned v = 0; v < 256; ++v) {
      const std::string t = std::to_string(v);
      std::copy(t.begin(), t.end(), text[v]);
      size[v] = static_cast<unsigned char>(t.size());
    }
  }
};

void write_bytes_array(std::string& out, const char* p, std::size_t n) {
  static const ByteDecimals decimals;
  out.push_back('[');
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out.push_back(',');
    const auto v = static_cast<unsigned char>(p[i]);
    out.append(decimals.text[v], decimals.size[v]);
  }
  out.push_back(']');
}

void write_string(std::string& out, const char* p, std::size_t n) {
  out += Json(std::string(p, n)).dump();
}

bool write_value(std::string& out, const msgpack::object& o, int depth);

// A key that is not text is written as the text of its JSON form. Arrays and maps are not
// written at all: a key holding a key holding a key... would be escaped once per level, its
// text doubling each time (a few kilobytes from the service or a peer would take gigabytes).
bool write_key(std::string& out, const msgpack::object& k, int depth) {
  if (k.type == msgpack::type::STR && valid_utf8(k.via.str.ptr, k.via.str.size)) {
    write_string(out, k.via.str.ptr, k.via.str.size);
    return true;
  }
  if (k.type == msgpack::type::ARRAY || k.type == msgpack::type::MAP) return false;
  std::string inner;
  if (!write_value(inner, k, depth)) return false;
  write_string(out, inner.data(), inner.size());
  return true;
}

bool write_value(std::string& out, const msgpack::object& o, int depth) {
  if (depth > 1100) return false;
  switch (o.type) {
    case msgpack::type::NIL: out += "null"; return true;
    case msgpack::type::BOOLEAN: out += o.via.boolean ? "true" : "false"; return true;
    case msgpack::type::POSITIVE_INTEGER: out += std::to_string(o.via.u64); return true;
    case msgpack::type::NEGATIVE_INTEGER: out += std::to_string(o.via.i64); return true;
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64:
      if (std::isnan(o.via.f64)) {
        out += kNanToken;
      } else if (std::isinf(o.via.f64)) {
        out += o.via.f64 > 0 ? kInfinityToken : kNegativeInfinityToken;
      } else {
        out += Json(o.via.f64).dump();
      }
      return true;
    case msgpack::type::STR:
      // Text that is not UTF-8 has no form: the event is dropped (and counted).
      if (!valid_utf8(o.via.str.ptr, o.via.str.size)) return false;
      write_string(out, o.via.str.ptr, o.via.str.size);
      return true;
    case msgpack::type::BIN: write_bytes_array(out, o.via.bin.ptr, o.via.bin.size); return true;
    case msgpack::type::EXT:
      out += '[' + std::to_string(static_cast<int>(o.via.ext.type())) + ',';
      write_bytes_array(out, o.via.ext.data(), o.via.ext.size);
      out += ']';
      return true;
    case msgpack::type::ARRAY:
      out.push_back('[');
      for (std::uint32_t i = 0; i < o.via.array.size; ++i) {
        if (i) out.push_back(',');
        if (!write_value(out, o.via.array.ptr[i], depth + 1)) return false;
      }
      out.push_back(']');
      return true;
    case msgpack::type::MAP:
      out.push_back('{');
      for (std::uint32_t i = 0; i < o.via.map.size; ++i) {
        if (i) out.push_back(',');
        if (!write_key(out, o.via.map.ptr[i].key, depth + 1)) return false;
        out.push_back(':');
        if (!write_value(out, o.via.map.ptr[i].val, depth + 1)) return false;
      }
      out.push_back('}');
      return true;
  }
  return false;
}

// Whether msgpack_to_json_text can write `o`: text is UTF-8 and no key is an array or a map.
bool has_json_form(const msgpack::object& o, int depth) {
  if (depth > 1100) return false;
  switch (o.type) {
    case msgpack::type::STR: return valid_utf8(o.via.str.ptr, o.via.str.size);
    case msgpack::type::ARRAY:
      for (std::uint32_t i = 0; i < o.via.array.size; ++i)
        if (!has_json_form(o.via.array.ptr[i], depth + 1)) return false;
      return true;
    case msgpack::type::MAP:
      for (std::uint32_t i = 0; i < o.via.map.size; ++i) {
        const auto& kv = o.via.map.ptr[i];
        if (kv.key.type == msgpack::type::ARRAY || kv.key.type == msgpack::type::MAP) return false;
        if (!has_json_form(kv.key, depth + 1) || !has_json_form(kv.val, depth + 1)) return false;
      }
      return true;
    default: return true;
  }
}

bool key_is(const msgpack::object& k, std::string_view name) {
  return k.type == msgpack::type::STR && std::string_view(k.via.str.ptr, k.via.str.size) == name;
}

// The event's fields, editable, with storage for the values put in.
struct FieldMap {
  std::vector<Field> fields;
  msgpack::zone zone;
  std::list<Bytes> owned;
  std::list<msgpack::object_handle> handles;

  Field* find(std::string_view name) {
    for (auto& f : fields)
      if (key_is(f.key, name)) return &f;
    return nullptr;
  }
  msgpack::object bin(Bytes b) {
    owned.push_back(std::move(b));
    msgpack::object o;
    o.type = msgpack::type::BIN;
    o.via.bin.size = static_cast<std::uint32_t>(owned.back().size());
    o.via.bin.ptr = reinterpret_cast<const char*>(owned.back().data());
    return o;
  }
  // unpack_value as an object: the decoded value, or the bytes as a byte string when they do
  // not decode, or decode to a value an event cannot carry (text that is not UTF-8, a key that
  // is an array or a map, more than kMaxMessageElements elements).
  msgpack::object unpacked(Bytes b) {
    if (b.empty()) return bin(std::move(b));
    owned.push_back(std::move(b));  // the decoded value may refer to these bytes
    auto r = protocol::unpack_value(ByteView(owned.back()), protocol::kDefaultMaxDepth);
    if (r && has_json_form(r.value().get(), 0)) {
      handles.push_back(std::move(r.value()));
      return handles.back().get();
    }
    msgpack::object o;
    o.type = msgpack::type::BIN;
    o.via.bin.size = static_cast<std::uint32_t>(owned.back().size());
    o.via.bin.ptr = reinterpret_cast<const char*>(owned.back().data());
    return o;
  }
  void append(std::string_view name, msgpack::object value) {
    Field f;
    f.key = msgpack::object(std::string(name), zone);
    f.value = value;
    fields.push_back(f);
  }
};

Result<PeerId, FilterError> read_peer_id(FieldMap& m, std::string_view name) {
  Field* f = m.find(name);
  if (!f || f->value.type != msgpack::type::POSITIVE_INTEGER || f->value.via.u64 >= (std::uint64_t{1} << 32))
    return Err(FilterError{"invalid peer id"});
  return static_cast<PeerId>(f->value.via.u64);
}

Bytes bin_bytes(const msgpack::object& o) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(o.via.bin.ptr);
  return Bytes(p, p + o.via.bin.size);
}

FilterError abandoned() { return FilterError{RoomError{RoomError::Abandoned, {}}.text()}; }

}  // namespace

std::optional<std::string> msgpack_to_json_text(const msgpack::object& value) {
  std::string out;
  out.reserve(128);
  if (!write_value(out, value, 0)) return std::nullopt;
  return out;
}

Result<Bytes, FilterError> pack_value(const UserData& user_data) {
  if (auto b = user_data.as_bytes()) return *b;
  try {
    return protocol::json_to_msgpack(*user_data.as_structured());
  } catch (const std::exception&) {
    return Err(FilterError{"packing user value"});
  }
}

UserData unpack_value(ByteView bytes) {
  if (!bytes.empty()) {
    auto r = protocol::unpack_value(bytes, protocol::kDefaultMaxDepth);
    if (r) {
      if (auto j = protocol::msgpack_to_json(r.value().get())) return UserData::structured(std::move(*j));
    }
  }
  return UserData::bytes(Bytes(bytes.begin(), bytes.end()));
}

Result<protocol::api::HelloRoom, FilterError> parse_authorization(std::string_view text) {
  protocol::api::HelloRoom hello;
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (!j.is_discarded()) {
    if (j.is_string()) {
      hello.token = j.get<std::string>();
      return hello;
    }
    if (j.is_object()) {
      auto h = protocol::api::HelloRoom::from_json(j);
      if (h) {
        hello = std::move(h.value());
        auto packed = pack_value(hello.user_data);
        if (!packed) return Err(packed.error());
        hello.user_data = UserData::bytes(std::move(packed.value()));
        return hello;
      }
    }
  }
  hello.token = std::string(text);
  return hello;
}

Result<Bytes, RoomError> filter_user_data(RpcFilter& filter, const UserData& user_data) {
  const Bytes* b = user_data.as_bytes();
  if (!b) return Err(RoomError{RoomError::UnpackedUserData, {}});
  auto r = filter.outgoing_user_data(ByteView(*b));
  if (!r) return Err(RoomError{RoomError::FilterRejectedUserData, {}});
  return std::move(*r);
}

Result<protocol::api::Call, FilterError> RoomFilter::filter_outgoing(protocol::api::Call call) {
  using namespace protocol::api;
  if (auto* cs = std::get_if<ChangeSelf>(&call.value)) {
    if (!cs->change.user_data) return call;
    auto room = room_.lock();
    if (!room) return Err(abandoned());
    auto packed = pack_value(*cs->change.user_data);
    if (!packed) return Err(packed.error());
    UserData stored = UserData::bytes(packed.value());
    room->edit_hello([&](HelloRoom& h) { h.user_data = stored; });
    auto filtered = filter_user_data(*filter_, stored);
    if (!filtered) return Err(FilterError{"filter rejected user data"});
    cs->change.user_data = UserData::bytes(std::move(filtered.value()));
    return call;
  }
  if (auto* sm = std::get_if<SetChannelMasks>(&call.value)) {
    auto room = room_.lock();
    if (!room) return Err(abandoned());
    room->edit_hello([&](HelloRoom& h) {
      auto& stored = h.channel_masks;
      if (sm->reset) stored.clear();
      for (const auto& [peer, mask] : sm->masks) {
        if (peer != 0) continue;
        auto it = std::find_if(stored.begin(), stored.end(), [](const ChannelMaskEntry& e) { return e.first == 0; });
        if (it != stored.end()) {
          if (mask == protocol::ChannelMask::all()) {
            *it = stored.back();
            stored.pop_back();
          } else {
            it->second = mask;
          }
        } else {
          stored.emplace_back(peer, mask);
        }
      }
    });
    return call;
  }
  if (auto* msg = std::get_if<SendMessage>(&call.value)) {
    auto packed = pack_value(msg->message);
    if (!packed) return Err(packed.error());
    auto r = filter_->outgoing_message(ByteView(packed.value()));
    if (!r) return Err(FilterError{"filter dropped message"});
    msg->message = UserData::bytes(std::move(*r));
    return call;
  }
  return call;
}

void RoomFilter::count_dropped(std::string_view why) {
  if (auto room = room_.lock()) room->count_dropped_event();
  log::get("room")->debug("dropped event because {}", why);
}

std::optional<std::string> RoomFilter::filter_incoming(const msgpack::object& value) {
  // An event is a map whose first entry names it (UTF-8 text) and holds its fields (a map).
  if (value.type != msgpack::type::MAP || value.via.map.size == 0) {
    count_dropped("it is not a map of one named entry");
    return std::nullopt;
  }
  const auto& first = value.via.map.ptr[0];
  if (first.key.type != msgpack::type::STR || !valid_utf8(first.key.via.str.ptr, first.key.via.str.size)) {
    count_dropped("its name is not UTF-8 text");
    return std::nullopt;
  }
  if (first.val.type != msgpack::type::MAP) {
    count_dropped("its fields are not a map");
    return std::nullopt;
  }
  const std::string_view name(first.key.via.str.ptr, first.key.via.str.size);
  // Status events come from this library alone; one from the service (as any entry of the
  // event: the application sees them all) is a forgery it could not tell from ours.
  for (std::uint32_t i = 0; i < value.via.map.size; ++i) {
    const auto& key = value.via.map.ptr[i].key;
    if (key.type == msgpack::type::STR && std::string_view(key.via.str.ptr, key.via.str.size) == "RoomStatusChanged") {
      if (auto room = room_.lock()) room->count_dropped_event();
      log::get("room")->warn("dropped event because {}", "the service may not send RoomStatusChanged");
      return std::nullopt;
    }
  }

  FieldMap m;
  for (std::uint32_t i = 0; i < first.val.via.map.size; ++i)
    m.fields.push_back(Field{first.val.via.map.ptr[i].key, first.val.via.map.ptr[i].val});

  auto step = [&]() -> Result<void, FilterError> {
    if (name == "Joined") {
      auto room = room_.lock();
      if (!room) return Err(abandoned());
      Field* rid = m.find("room_id");
      std::optional<std::string> room_id;
      if (rid && rid->value.type == msgpack::type::STR) room_id = rid->value.as<std::string>();
      room->edit_hello([&](protocol::api::HelloRoom& h) { h.room_id = room_id; });
      Field* own = m.find("own_peer_id");
      PeerId id = 0;
      if (own && own->value.type == msgpack::type::POSITIVE_INTEGER && own->value.via.u64 < (std::uint64_t{1} << 32))
        id = static_cast<PeerId>(own->value.via.u64);
      room->set_own_peer_id(id);
      return {};
    }
    if (name == "PeerJoined") {
      auto peer = read_peer_id(m, "peer_id");
      if (!peer) return Err(peer.error());
      Field* f = m.find("user_data");
      Bytes data;
      if (f) {
        if (f->value.type == msgpack::type::BIN) {
          data = bin_bytes(f->value);
        } else if (f->value.type != msgpack::type::NIL) {
          return Err(FilterError{"user_data must be binary"});
        }
      }
      auto r = filter_->incoming_user_data(*peer, ByteView(data));
      if (!r) {
        if (f) f->value = m.bin({});
      } else if (f) {
        f->value = m.unpacked(std::move(*r));
      } else if (!r->empty()) {
        auto v = m.unpacked(std::move(*r));
        m.append("user_data", v);
      }
      return {};
    }
    if (name == "PeerChanged") {
      auto peer = read_peer_id(m, "peer_id");
      if (!peer) return Err(peer.error());
      Field* f = m.find("user_data");
      if (!f) return {};
      Bytes data;
      if (f->value.type == msgpack::type::BIN) data = bin_bytes(f->value);
      auto r = filter_->incoming_user_data(*peer, ByteView(data));
      if (!r) return Err(FilterError{"filter dropped user_data"});
      f->value = m.unpacked(std::move(*r));
      return {};
    }
    if (name == "MessageReceived") {
      auto sender = read_peer_id(m, "sender_peer_id");
      if (!sender) return Err(sender.error());
      Field* f = m.find("message");
      if (!f) return {};
      if (f->value.type != msgpack::type::BIN) return Err(FilterError{"message must be binary"});
      auto r = filter_->incoming_message(*sender, ByteView(bin_bytes(f->value)));
      if (!r) return Err(FilterError{"filter dropped message"});
      f->value = m.unpacked(std::move(*r));
      return {};
    }
    if (name == "NewReconnectToken") {
      auto room = room_.lock();
      if (!room) return Err(abandoned());
      Field* f = m.find("token");
      if (f && f->value.type == msgpack::type::STR) {
        std::string token = f->value.as<std::string>();
        room->edit_hello([&](protocol::api::HelloRoom& h) { h.token = std::move(token); });
      }
      return {};
    }
    return {};
  };

  auto r = step();
  if (!r) {
    count_dropped(r.error().text);
    return std::nullopt;
  }

  // The whole value with the edited field map in place of the first entry's.
  msgpack::object_kv* inner = m.fields.empty()
                                  ? nullptr
                                  : static_cast<msgpack::object_kv*>(m.zone.allocate_align(
                                        sizeof(msgpack::object_kv) * m.fields.size(), alignof(msgpack::object_kv)));
  for (std::size_t i = 0; i < m.fields.size(); ++i) inner[i] = msgpack::object_kv{m.fields[i].key, m.fields[i].value};
  msgpack::object fields_obj;
  fields_obj.type = msgpack::type::MAP;
  fields_obj.via.map.size = static_cast<std::uint32_t>(m.fields.size());
  fields_obj.via.map.ptr = inner;

  auto* outer = static_cast<msgpack::object_kv*>(
      m.zone.allocate_align(sizeof(msgpack::object_kv) * value.via.map.size, alignof(msgpack::object_kv)));
  outer[0] = msgpack::object_kv{first.key, fields_obj};
  for (std::uint32_t i = 1; i < value.via.map.size; ++i) outer[i] = value.via.map.ptr[i];
  msgpack::object whole;
  whole.type = msgpack::type::MAP;
  whole.via.map.size = value.via.map.size;
  whole.via.map.ptr = outer;
  auto text = msgpack_to_json_text(whole);
  if (!text) count_dropped("it has no JSON form (text that is not UTF-8, or a key that is an array or a map)");
  return text;
}

}  // namespace velk::room
