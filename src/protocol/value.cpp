#include "protocol/value.hpp"

#include "protocol/msgpack_rw.hpp"

namespace velk::protocol {

Result<msgpack::object_handle, DecodeError> unpack_value(ByteView bytes, std::size_t max_depth,
                                                          std::size_t max_elements) {
  std::size_t end = 0;
  std::uint64_t elements = 0;
  if (auto s = skip_object(bytes, end, elements); !s)
    return Err(DecodeError{DecodeError::Kind::Framing, s.error().message()});
  if (end != bytes.size()) return Err(DecodeError{DecodeError::Kind::Value, "trailing bytes"});
  if (elements > max_elements)
    return Err(DecodeError{DecodeError::Kind::Elements, "more than " + std::to_string(max_elements) + " elements"});
  try {
    std::size_t off = 0;
    const msgpack::unpack_limit limit(0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, max_depth);
    return msgpack::unpack(reinterpret_cast<const char*>(bytes.data()), bytes.size(), off, nullptr, nullptr,
                           limit);
  } catch (const msgpack::depth_size_overflow&) {
    return Err(DecodeError{DecodeError::Kind::Value, "recursion limit exceeded"});
  } catch (const std::exception& e) {
    return Err(DecodeError{DecodeError::Kind::Value, e.what()});
  }
}

namespace {

// Length of the well-formed UTF-8 sequence at p[i] (0 when there is none).
std::size_t utf8_sequence(const unsigned char* p, std::size_t n, std::size_t i) noexcept {
  const unsigned c = p[i];
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c == 0xE0) { len = 3; lo = 0xA0; }
  else if (c == 0xED) { len = 3; hi = 0x9F; }
  else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) len = 3;
  else if (c == 0xF0) { len = 4; lo = 0x90; }
  else if (c >= 0xF1 && c <= 0xF3) len = 4;
  else if (c == 0xF4) { len = 4; hi = 0x8F; }
  else return 0;
  if (n - i < len) return 0;
  if (p[i + 1] < lo || p[i + 1] > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if (p[i + k] < 0x80 || p[i + k] > 0xBF) return 0;
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const std::size_t len = utf8_sequence(p, n, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string escape_invalid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::string out;
  out.reserve(n + 16);
  for (std::size_t i = 0; i < n;) {
    const std::size_t len = utf8_sequence(p, n, i);
    if (len == 0) {
      out += "\\x";
      out += kHex[p[i] >> 4];
      out += kHex[p[i] & 0xF];
      ++i;
    } else {
      out.append(text.data() + i, len);
      i += len;
    }
  }
  return out;
}

std::optional<Json> msgpack_to_json(const msgpack::object& o) {
  switch (o.type) {
    case msgpack::type::NIL: return Json(nullptr);
    case msgpack::type::BOOLEAN: return Json(o.via.boolean);
    case msgpack::type::POSITIVE_INTEGER: return Json(static_cast<std::uint64_t>(o.via.u64));
    case msgpack::type::NEGATIVE_INTEGER: return Json(static_cast<std::int64_t>(o.via.i64));
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64: return Json(o.via.f64);
    case msgpack::type::STR: {
      std::string_view sv(o.via.str.ptr, o.via.str.size);
      if (!is_valid_utf8(sv)) return std::nullopt;
      return Json(std::string(sv));
    }
    case msgpack::type::BIN: {
      const auto* p = reinterpret_cast<const std::uint8_t*>(o.via.bin.ptr);
      return Json::binary(Json::binary_t::container_type(p, p + o.via.bin.size));
    }
    case msgpack::type::ARRAY: {
      Json a = Json::array();
      for (std::uint32_t i = 0; i < o.via.array.size; ++i) {
        auto v = msgpack_to_json(o.via.array.ptr[i]);
        if (!v) return std::nullopt;
        a.push_back(std::move(*v));
      }
      return a;
    }
    case msgpack::type::MAP: {
      Json m = Json::object();
      for (std::uint32_t i = 0; i < o.via.map.size; ++i) {
        const auto& kv = o.via.map.ptr[i];
        if (kv.key.type != msgpack::type::STR) return std::nullopt;
        if (!is_valid_utf8(std::string_view(kv.key.via.str.ptr, kv.key.via.str.size))) return std::nullopt;
        auto v = msgpack_to_json(kv.val);
        if (!v) return std::nullopt;
        m[std::string(kv.key.via.str.ptr, kv.key.via.str.size)] = std::move(*v);
      }
      return m;
    }
    default: return std::nullopt;
  }
}

namespace {

// Nesting depth of a JSON value, counting containers; stops counting at `limit` + 1.
bool depth_within(const Json& v, std::size_t limit) {
  struct Frame {
    const Json* value;
    std::size_t depth;
  };
  std::vector<Frame> stack{{&v, 1}};
  while (!stack.empty()) {
    const Frame f = stack.back();
    stack.pop_back();
    if (!f.value->is_structured()) continue;
    if (f.depth > limit) return false;
    for (const auto& e : *f.value) stack.push_back({&e, f.depth + 1});
  }
  return true;
}

}  // namespace

std::optional<Bytes> json_to_msgpack_limited(const Json& value, std::size_t max_depth) {
  if (!depth_within(value, max_depth)) return std::nullopt;
  return json_to_msgpack(value);
}

void write_json_msgpack(ByteWriter& w, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: mp::write_nil(w); break;
    case Json::value_t::boolean: mp::write_bool(w, v.get<bool>()); break;
    case Json::value_t::number_unsigned: mp::write_uint(w, v.get<std::uint64_t>()); break;
    case Json::value_t::number_integer: mp::write_int(w, v.get<std::int64_t>()); break;
    case Json::value_t::number_float: mp::write_f64(w, v.get<double>()); break;
    case Json::value_t::string: mp::write_str(w, v.get_ref<const std::string&>()); break;
    case Json::value_t::binary: {
      const auto& b = v.get_binary();
      mp::write_bin(w, ByteView(b.data(), b.size()));
      break;
    }
    case Json::value_t::array:
      mp::write_array_len(w, static_cast<std::uint32_t>(v.size()));
      for (const auto& e : v) write_json_msgpack(w, e);
      break;
    case Json::value_t::object:
      mp::write_map_len(w, static_cast<std::uint32_t>(v.size()));
      for (auto it = v.begin(); it != v.end(); ++it) {
        mp::write_str(w, it.key());
        write_json_msgpack(w, it.value());
      }
      break;
  }
}

Bytes json_to_msgpack(const Json& value) {
  Bytes out;
  ByteWriter w(out);
  write_json_msgpack(w, value);
  return out;
}

}  // namespace velk::protocol
