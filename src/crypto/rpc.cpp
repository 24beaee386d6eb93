#include "crypto/rpc.hpp"

#include <cmath>
#include <cstring>
#include <string_view>

namespace velk::crypto {

namespace {

bool valid_utf8(ByteView s) noexcept {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

nlohmann::json byte_array(ByteView b) {
  nlohmann::json arr = nlohmann::json::array();
  arr.get_ref<nlohmann::json::array_t&>().reserve(b.size());
  for (uint8_t v : b) arr.push_back(v);
  return arr;
}

// Converts one MessagePack value. MessagePack to JSON: nil -> null, booleans, integers,
// floats (not finite -> null), UTF-8 text -> string, other text and bin -> byte arrays,
// arrays, maps with text keys -> objects, extensions -> [type, [bytes]].
class Converter {
 public:
  explicit Converter(ByteView data) : data_(data) {}

  bool at_end() const noexcept { return pos_ == data_.size(); }

  bool value(nlohmann::json& out, unsigned level) {
    if (level > kMaxUserDataDepth) return false;
    uint8_t m;
    if (!byte(m)) return false;
    if (m <= 0x7F) {
      out = static_cast<uint64_t>(m);
      return true;
    }
    if (m >= 0xE0) {
      out = static_cast<int64_t>(static_cast<int8_t>(m));
      return true;
    }
    if (m <= 0x8F) return map(out, m & 0x0F, level);
    if (m <= 0x9F) return array(out, m & 0x0F, level);
    if (m <= 0xBF) return text(out, m & 0x1F);
    uint64_t v;
    switch (m) {
      case 0xC0: out = nullptr; return true;
      case 0xC2: out = false; return true;
      case 0xC3: out = true; return true;
      case 0xC4: return be(1, v) && bin(out, v);
      case 0xC5: return be(2, v) && bin(out, v);
      case 0xC6: return be(4, v) && bin(out, v);
      case 0xC7: return be(1, v) && ext(out, v);
      case 0xC8: return be(2, v) && ext(out, v);
      case 0xC9: return be(4, v) && ext(out, v);
      case 0xCA: {
        if (!be(4, v)) return false;
        float f;
        const auto bits = static_cast<uint32_t>(v);
        std::memcpy(&f, &bits, 4);
        out = std::isfinite(f) ? nlohmann::json(static_cast<double>(f)) : nlohmann::json(nullptr);
        return true;
      }
      case 0xCB: {
        if (!be(8, v)) return false;
        double d;
        std::memcpy(&d, &v, 8);
        out = std::isfinite(d) ? nlohmann::json(d) : nlohmann::json(nullptr);
        return true;
      }
      case 0xCC: if (!be(1, v)) return false; out = v; return true;
      case 0xCD: if (!be(2, v)) return false; out = v; return true;
      case 0xCE: if (!be(4, v)) return false; out = v; return true;
      case 0xCF: if (!be(8, v)) return false; out = v; return true;
      case 0xD0: if (!be(1, v)) return false; out = static_cast<int64_t>(static_cast<int8_t>(v)); return true;
      case 0xD1: if (!be(2, v)) return false; out = static_cast<int64_t>(static_cast<int16_t>(v)); return true;
      case 0xD2: if (!be(4, v)) return false; out = static_cast<int64_t>(static_cast<int32_t>(v)); return true;
      case 0xD3: if (!be(8, v)) return false; out = static_cast<int64_t>(v); return true;
      case 0xD4: return ext(out, 1);
      case 0xD5: return ext(out, 2);
      case 0xD6: return ext(out, 4);
      case 0xD7: return ext(out, 8);
      case 0xD8: return ext(out, 16);
      case 0xD9: return be(1, v) && text(out, v);
      case 0xDA: return be(2, v) && text(out, v);
      case 0xDB: return be(4, v) && text(out, v);
      case 0xDC: return be(2, v) && array(out, v, level);
      case 0xDD: return be(4, v) && array(out, v, level);
      case 0xDE: return be(2, v) && map(out, v, level);
      case 0xDF: return be(4, v) && map(out, v, level);
      default: return false;  // 0xC1 is never used
    }
  }

 private:
  bool byte(uint8_t& b) {
    if (pos_ >= data_.size()) return false;
    b = data_[pos_++];
    return true;
  }
  bool be(size_t n, uint64_t& v) {
    if (data_.size() - pos_ < n) return false;
    v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | data_[pos_ + i];
    pos_ += n;
    return true;
  }
  bool raw(uint64_t n, ByteView& out) {
    if (data_.size() - pos_ < n) return false;
    out = data_.subspan(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return true;
  }
  bool text(nlohmann::json& out, uint64_t n) {
    ByteView s;
    if (!raw(n, s)) return false;
    if (valid_utf8(s)) {
      out = std::string(reinterpret_cast<const char*>(s.data()), s.size());
    } else {
      out = byte_array(s);
    }
    return true;
  }
  bool bin(nlohmann::json& out, uint64_t n) {
    ByteView s;
    if (!raw(n, s)) return false;
    out = byte_array(s);
    return true;
  }
  bool ext(nlohmann::json& out, uint64_t n) {
    uint8_t type;
    ByteView s;
    if (!byte(type) || !raw(n, s)) return false;
    out = nlohmann::json::array({static_cast<int64_t>(static_cast<int8_t>(type)), byte_array(s)});
    return true;
  }
  bool array(nlohmann::json& out, uint64_t n, unsigned level) {
    // Every element takes at least one byte: a count beyond the data is a truncation.
    if (n > data_.size() - pos_) return false;
    out = nlohmann::json::array();
    auto& arr = out.get_ref<nlohmann::json::array_t&>();
    arr.reserve(static_cast<size_t>(n));
    for (uint64_t i = 0; i < n; ++i) {
      nlohmann::json elem;
      if (!value(elem, level + 1)) return false;
      arr.push_back(std::move(elem));
    }
    return true;
  }
  bool map(nlohmann::json& out, uint64_t n, unsigned level) {
    if (n > (data_.size() - pos_) / 2) return false;
    out = nlohmann::json::object();
    for (uint64_t i = 0; i < n; ++i) {
      nlohmann::json key, val;
      if (!value(key, level + 1) || !key.is_string()) return false;
      if (!value(val, level + 1)) return false;
      out[key.get_ref<const std::string&>()] = std::move(val);
    }
    return true;
  }

  ByteView data_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<nlohmann::json> msgpack_to_json(ByteView bytes) {
  Converter c(bytes);
  nlohmann::json value;
  if (!c.value(value, 1) || !c.at_end()) return std::nullopt;
  return value;
}

CryptoResult<std::string> create_update_user_data(uint32_t peer_id, ByteView user_data) {
  try {
    auto value = msgpack_to_json(user_data);
    nlohmann::json event;
    event["PeerChanged"]["peer_id"] = peer_id;
    event["PeerChanged"]["user_data"] = value ? std::move(*value) : byte_array(user_data);
    return event.dump();
  } catch (const std::exception&) {
    return Err(CryptoError::InvalidFormat);
  }
}

}  // namespace velk::crypto
