/*
 * Implements a QPACK codec that uses only the static table. HeadersDecoder walks a field section
 * one line at a time, using decode_prefixed_int and decode_string, and decode_string uses a lazily
 * built Huffman tree. decode_field_section then sorts the lines into pseudo-header slots or the
 * HeaderMap and checks names and values. Encoding writes a two-byte zero prefix, then the
 * pseudo-headers in kPseudoNames order, then the ordinary fields. For each line, search decides
 * between the indexed, name-reference and literal forms. Strings are always written raw, never
 * Huffman-coded.
 */
#include "transport/qpack.hpp"

#include <array>

namespace velk::transport {

namespace {

// A value's position in this array is its static index on the wire, so entries must never be
// reordered or removed.
constexpr std::array<StaticEntry, kStaticTableSize> kStaticTable = {{
    {":authority", ""},
    {":path", "/"},
    {"age", "0"},
    {"content-disposition", ""},
    {"content-length", "0"},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"referer", ""},
    {"set-cookie", ""},
    {":method", "CONNECT"},
    {":method", "DELETE"},
    {":method", "GET"},
    {":method", "HEAD"},
    {":method", "OPTIONS"},
    {":method", "POST"},
    {":method", "PUT"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "103"},
    {":status", "200"},
    {":status", "304"},
    {":status", "404"},
    {":status", "503"},
    {"accept", "*/*"},
    {"accept", "application/dns-message"},
    {"accept-encoding", "gzip, deflate, br"},
    {"accept-ranges", "bytes"},
    {"access-control-allow-headers", "cache-control"},
    {"access-control-allow-headers", "content-type"},
    {"access-control-allow-origin", "*"},
    {"cache-control", "max-age=0"},
    {"cache-control", "max-age=2592000"},
    {"cache-control", "max-age=604800"},
    {"cache-control", "no-cache"},
    {"cache-control", "no-store"},
    {"cache-control", "public, max-age=31536000"},
    {"content-encoding", "br"},
    {"content-encoding", "gzip"},
    {"content-type", "application/dns-message"},
    {"content-type", "application/javascript"},
    {"content-type", "application/json"},
    {"content-type", "application/x-www-form-urlencoded"},
    {"content-type", "image/gif"},
    {"content-type", "image/jpeg"},
    {"content-type", "image/png"},
    {"content-type", "text/css"},
    {"content-type", "text/html; charset=utf-8"},
    {"content-type", "text/plain"},
    {"content-type", "text/plain;charset=utf-8"},
    {"range", "bytes=0-"},
    {"strict-transport-security", "max-age=31536000"},
    {"strict-transport-security", "max-age=31536000; includesubdomains"},
    {"strict-transport-security", "max-age=31536000; includesubdomains; preload"},
    {"vary", "accept-encoding"},
    {"vary", "origin"},
    {"x-content-type-options", "nosniff"},
    {"x-xss-protection", "1; mode=block"},
    {":status", "100"},
    {":status", "204"},
    {":status", "206"},
    {":status", "302"},
    {":status", "400"},
    {":status", "403"},
    {":status", "421"},
    {":status", "425"},
    {":status", "500"},
    {"accept-language", ""},
    {"access-control-allow-credentials", "FALSE"},
    {"access-control-allow-credentials", "TRUE"},
    {"access-control-allow-headers", "*"},
    {"access-control-allow-methods", "get"},
    {"access-control-allow-methods", "get, post, options"},
    {"access-control-allow-methods", "options"},
    {"access-control-expose-headers", "content-length"},
    {"access-control-request-headers", "content-type"},
    {"access-control-request-method", "get"},
    {"access-control-request-method", "post"},
    {"alt-svc", "clear"},
    {"authorization", ""},
    {"content-security-policy", "script-src 'none'; object-src 'none'; base-uri 'none'"},
    {"early-data", "1"},
    {"expect-ct", ""},
    {"forwarded", ""},
    {"if-range", ""},
    {"origin", ""},
    {"purpose", "prefetch"},
    {"server", ""},
    {"timing-allow-origin", "*"},
    {"upgrade-insecure-requests", "1"},
    {"user-agent", ""},
    {"x-forwarded-for", ""},
    {"x-frame-options", "deny"},
    {"x-frame-options", "sameorigin"},
}};

// The code sits in the low `bits` bits and is read most significant bit first.
struct HuffCode {
  std::uint32_t code;
  unsigned bits;
};
// Index 256 is the end-of-string symbol, which huffman_decode uses to stop.
constexpr HuffCode kHuffCodes[257] = {
#include "transport/huffman_table.inc"
};

// Binary decoding tree: node 0 is the root; child values >= 0 are nodes,
// negative values are leaves holding -(symbol + 1).
struct HuffTree {
  std::vector<std::array<std::int32_t, 2>> nodes;
  // Builds the tree by walking each code from its top bit. Missing internal nodes are created
  // along the way, and the final bit stores the leaf. A child value of 0 means "not yet created";
  // this works because node 0 is the root and is never anyone's child.
  HuffTree() {
    nodes.push_back({0, 0});
    for (int sym = 0; sym < 257; ++sym) {
      const HuffCode& hc = kHuffCodes[sym];
      std::size_t node = 0;
      for (int i = static_cast<int>(hc.bits) - 1; i >= 0; --i) {
        int bit = (hc.code >> i) & 1;
        if (i == 0) {
          nodes[node][bit] = -(sym + 1);
        } else {
          if (nodes[node][bit] == 0) {
            nodes[node][bit] = static_cast<std::int32_t>(nodes.size());
            nodes.push_back({0, 0});
          }
          node = static_cast<std::size_t>(nodes[node][bit]);
        }
      }
    }
  }
};

// Function-local static, so the tree is built once, on first use, and its initialisation is
// thread-safe under C++11.
const HuffTree& huff_tree() {
  static const HuffTree tree;
  return tree;
}

// The order must match the cases of pseudo_slot and is also the order in which
// encode_field_section emits pseudo-headers.
constexpr std::string_view kPseudoNames[6] = {":method", ":scheme", ":authority", ":path", ":protocol", ":status"};

// Any index of 5 or above maps to status.
std::optional<Bytes>* pseudo_slot(PseudoHeaders& p, std::size_t i) {
  switch (i) {
    case 0: return &p.method;
    case 1: return &p.scheme;
    case 2: return &p.authority;
    case 3: return &p.path;
    case 4: return &p.protocol;
    default: return &p.status;
  }
}

// The const_cast only reuses the mutable overload; the slot is returned as const and is never
// written.
const std::optional<Bytes>& pseudo_slot(const PseudoHeaders& p, std::size_t i) {
  return *pseudo_slot(const_cast<PseudoHeaders&>(p), i);
}

// Picks the most compact form that search allows: a fully indexed line, a name reference followed
// by a raw value, or a raw name and value.
void encode_line(std::string_view name, std::string_view value, std::vector<std::uint8_t>& out) {
  SearchResult r = search(name, value);
  // Writes the continuation bytes of a prefixed integer, 7 bits at a time starting with the low
  // bits, setting 0x80 on every byte except the last. Example: 35 gives a single byte 0x23.
  auto groups = [&out](std::uint64_t v) {
    while (v >= 0x80) {
      out.push_back(static_cast<std::uint8_t>((v & 0x7F) | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
  };
  switch (r.kind) {
    case SearchResult::NameValue:
      // Indexed static line: pattern 11 plus a 6-bit index, which holds 0 to 62 directly. Example:
      // (":method", "GET") is index 17 and gives 0xD1. Index 98 gives 0xFF followed by 35.
      if (r.index <= 62) {
        out.push_back(static_cast<std::uint8_t>(0xC0 | r.index));
      } else {
        out.push_back(0xFF);
        groups(r.index - 63);
      }
      break;
    case SearchResult::NameOnly:
      // Name reference with the static bit set uses pattern 0101 plus a 4-bit index. Example:
      // index 15 no longer fits, so it becomes 0x5F followed by 0x00.
      if (r.index <= 14) {
        out.push_back(static_cast<std::uint8_t>(0x50 | r.index));
      } else {
        out.push_back(0x5F);
        groups(r.index - 15);
      }
      encode_string(0x00, 7, value, out);
      break;
    case SearchResult::None:
      // Literal name with pattern 001, where the N and H bits are zero, followed by a 3-bit length
      // prefix.
      encode_string(0x20, 3, name, out);
      encode_string(0x00, 7, value, out);
      break;
  }
}

}  // namespace

// The return after the switch covers values outside the enum.
std::string QpackError::text() const {
  switch (kind) {
    case Malformed: return "malformed";
    case UnexpectedEnd: return "unexpected end";
    case NotSupported: return "not supported";
    case RepeatedPseudoHeader: return "repeated pseudo-header";
    case InvalidHeaderName: return "invalid HTTP header name";
    case InvalidHeaderValue: return "failed to parse header value";
  }
  return "malformed";
}

// count_ totals values across all names, so the limit caps field lines, not distinct names. A
// repeated name appends to its existing entry, which keeps arrival order; the lookup is a linear
// scan.
bool HeaderMap::append(std::string_view name, Bytes value) {
  if (count_ >= kMaxEntries) return false;
  ++count_;
  for (auto& e : entries_) {
    if (e.first == name) {
      e.second.push_back(std::move(value));
      return true;
    }
  }
  entries_.emplace_back(std::string(name), std::vector<Bytes>{std::move(value)});
  return true;
}

// The returned pointer points into entries_ and may dangle after a later append reallocates the
// vector.
const std::vector<Bytes>* HeaderMap::get(std::string_view name) const {
  for (auto& e : entries_)
    if (e.first == name) return &e.second;
  return nullptr;
}

// Bytes of 0x80 and above are accepted.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

// Only lowercase letters pass, so a name containing uppercase is rejected rather than folded.
bool valid_header_name(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!ok) {
      switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~':
          ok = true;
          break;
        default:
          break;
      }
    }
    if (!ok) return false;
  }
  return true;
}

const StaticEntry& static_entry(std::size_t index) { return kStaticTable[index]; }

// Scans all entries. The first name-only match is remembered, but the scan goes on looking for an
// exact pair. Example: (":method", "POST") returns NameValue 20, while (":method", "PATCH")
// returns NameOnly 15.
SearchResult search(std::string_view name, std::string_view value) {
  SearchResult name_only;
  for (std::size_t i = 0; i < kStaticTableSize; ++i) {
    if (kStaticTable[i].name != name) continue;
    if (kStaticTable[i].value == value) return {SearchResult::NameValue, i};
    if (name_only.kind == SearchResult::None) name_only = {SearchResult::NameOnly, i};
  }
  return name_only;
}

// Example with a 6-bit prefix: max is 63, so a first byte of 0xFF saturates, and a following 0x23
// yields 63 + 35 = 98. At most nine continuation bytes are read; a tenth one still carrying 0x80
// is rejected as Malformed.
Result<std::uint64_t, QpackError> decode_prefixed_int(std::uint8_t first, unsigned prefix_bits, LimitedCursor& c) {
  std::uint64_t max = (std::uint64_t{1} << prefix_bits) - 1;
  std::uint64_t v = first & max;
  if (v < max) return v;
  unsigned shift = 0;
  for (int i = 0; i < 9; ++i) {
    if (c.remaining() < 1) return Err(QpackError{QpackError::UnexpectedEnd});
    std::uint8_t b = c.read_u8();
    v += static_cast<std::uint64_t>(b & 0x7F) << shift;
    shift += 7;
    if ((b & 0x80) == 0) return v;
  }
  return Err(QpackError{QpackError::Malformed});
}

// Decodes one symbol at a time from bit offset pos. Bits past the end are read as 1s, so a walk
// that runs into padding can only finish there. A symbol completed only by such bits pushes pos
// past total_bits and is rejected. Only end-of-string stops the loop, and it leaves pos at the
// last real symbol. Example: with n = 2 (16 bits), pos = 9 leaves 7 padding bits and passes, while
// pos = 8 leaves 8 bits and fails.
Result<std::vector<std::uint8_t>, QpackError> huffman_decode(const std::uint8_t* p, std::size_t n) {
  const auto& nodes = huff_tree().nodes;
  const std::size_t total_bits = n * 8;
  std::vector<std::uint8_t> out;
  out.reserve(total_bits / 5);
  std::size_t pos = 0;  // bits taken by the symbols decoded so far
  for (;;) {
    std::size_t node = 0;
    std::size_t bit_pos = pos;
    int sym;
    for (;;) {
      int bit = bit_pos < total_bits ? (p[bit_pos / 8] >> (7 - bit_pos % 8)) & 1 : 1;
      ++bit_pos;
      std::int32_t next = nodes[node][bit];
      if (next < 0) {
        sym = -next - 1;
        break;
      }
      node = static_cast<std::size_t>(next);
    }
    if (sym == 256) break;
    pos = bit_pos;
    if (pos > total_bits) return Err(QpackError{QpackError::Malformed});
    out.push_back(static_cast<std::uint8_t>(sym));
  }
  if (pos + 7 < total_bits || pos > total_bits) return Err(QpackError{QpackError::Malformed});
  return out;
}

// The H flag is the bit just above the prefix, 0x80 for a 7-bit prefix. The length counts encoded
// bytes and is checked against the remaining input before take.
Result<Bytes, QpackError> decode_string(std::uint8_t first, unsigned prefix_bits, LimitedCursor& c) {
  bool huffman = (first >> prefix_bits) & 1;
  auto len = decode_prefixed_int(first, prefix_bits, c);
  if (!len) return Err(len.error());
  if (c.remaining() < *len) return Err(QpackError{QpackError::UnexpectedEnd});
  Bytes raw = c.take(static_cast<std::size_t>(*len));
  if (!huffman) return raw;
  auto dec = huffman_decode(raw.data(), raw.size());
  if (!dec) return Err(dec.error());
  return Bytes(std::move(*dec));
}

// Clears the H bit, so output is never marked as Huffman-coded. Example: a prefix of 7 and 200
// bytes of text gives pattern|0x7F and then 73. A length equal to max still needs a trailing 0
// byte, because the check is strict.
void encode_string(std::uint8_t pattern, unsigned prefix_bits, std::string_view text, std::vector<std::uint8_t>& out) {
  pattern &= static_cast<std::uint8_t>(~(1u << prefix_bits));
  std::uint64_t max = (std::uint64_t{1} << prefix_bits) - 1;
  std::uint64_t len = text.size();
  if (len < max) {
    out.push_back(static_cast<std::uint8_t>(pattern | len));
  } else {
    out.push_back(static_cast<std::uint8_t>(pattern | max));
    std::uint64_t rest = len - max;
    while (rest >= 0x80) {
      out.push_back(static_cast<std::uint8_t>((rest & 0x7F) | 0x80));
      rest >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(rest));
  }
  out.insert(out.end(), text.begin(), text.end());
}

// Once an error has been returned, failed_ makes every later call return nullopt. A caller
// therefore sees at most one error, and then an end of section.
std::optional<Result<std::pair<Bytes, Bytes>, QpackError>> HeadersDecoder::next() {
  using R = Result<std::pair<Bytes, Bytes>, QpackError>;
  if (failed_ || c_.remaining() == 0) return std::nullopt;
  auto fail = [this](QpackError::Kind k) -> std::optional<R> {
    failed_ = true;
    return R(Err(QpackError{k}));
  };
  std::uint8_t first = c_.read_u8();
  // A clear T bit (0x40) means a dynamic-table reference, which is refused.
  if (first & 0x80) {  // indexed field line
    if (!(first & 0x40)) return fail(QpackError::NotSupported);
    auto idx = decode_prefixed_int(first, 6, c_);
    if (!idx) return fail(idx.error().kind);
    if (*idx >= kStaticTableSize) return fail(QpackError::Malformed);
    const auto& e = kStaticTable[*idx];
    return R(std::make_pair(Bytes::from(e.name), Bytes::from(e.value)));
  }
  if (first & 0x40) {  // literal with name reference
    // Bit 0x10 is the static flag in this form. Bit 0x20 (N) is not checked.
    if (!(first & 0x10)) return fail(QpackError::NotSupported);
    auto idx = decode_prefixed_int(first, 4, c_);
    if (!idx) return fail(idx.error().kind);
    if (*idx >= kStaticTableSize) return fail(QpackError::Malformed);
    if (c_.remaining() < 1) return fail(QpackError::UnexpectedEnd);
    auto value = decode_string(c_.read_u8(), 7, c_);
    if (!value) return fail(value.error().kind);
    return R(std::make_pair(Bytes::from(kStaticTable[*idx].name), std::move(*value)));
  }
  if (first & 0x20) {  // literal with literal name
    // For a 3-bit prefix the name's H bit is 0x08.
    auto name = decode_string(first, 3, c_);
    if (!name) return fail(name.error().kind);
    if (c_.remaining() < 1) return fail(QpackError::UnexpectedEnd);
    auto value = decode_string(c_.read_u8(), 7, c_);
    if (!value) return fail(value.error().kind);
    return R(std::make_pair(std::move(*name), std::move(*value)));
  }
  // First bytes of the form 0001xxxx and 0000xxxx land here.
  return fail(QpackError::NotSupported);  // post-base forms
}

// The first prefix byte must be 0, meaning no dynamic-table entries are required. The second byte
// is read and ignored. Pseudo-headers are not required to come before ordinary fields. An empty
// name falls through to valid_header_name and fails as InvalidHeaderName.
Result<HeaderBlock, QpackError> decode_field_section(LimitedCursor c) {
  if (c.remaining() < 2) return Err(QpackError{QpackError::UnexpectedEnd});
  if (c.read_u8() != 0x00) return Err(QpackError{QpackError::NotSupported});
  c.read_u8();  // sign bit and delta base
  HeaderBlock block;
  HeadersDecoder dec(c);
  while (auto line = dec.next()) {
    if (!*line) return Err(line->error());
    auto& [name, value] = line->value();
    if (!valid_header_value(value.view())) return Err(QpackError{QpackError::InvalidHeaderValue});
    std::string_view n = name.view();
    if (!n.empty() && n[0] == ':') {
      std::size_t i = 0;
      while (i < 6 && kPseudoNames[i] != n) ++i;
      // A name starting with ':' that is not one of the six pseudo-headers is rejected outright
      // rather than stored.
      if (i == 6) return Err(QpackError{QpackError::Malformed});
      auto* slot = pseudo_slot(block.pseudo, i);
      if (slot->has_value()) return Err(QpackError{QpackError::RepeatedPseudoHeader});
      *slot = std::move(value);
    } else {
      if (!valid_header_name(n)) return Err(QpackError{QpackError::InvalidHeaderName});
      // Append fails only when the map already holds kMaxEntries values.
      if (!block.fields.append(n, std::move(value))) return Err(QpackError{QpackError::Malformed});
    }
  }
  return block;
}

// The two zero bytes are the prefix that decode_field_section requires. Values are not run through
// valid_header_value here.
void encode_field_section(const HeaderBlock& block, std::vector<std::uint8_t>& out) {
  out.push_back(0x00);
  out.push_back(0x00);
  for (std::size_t i = 0; i < 6; ++i) {
    const auto& v = pseudo_slot(block.pseudo, i);
    if (v) encode_line(kPseudoNames[i], v->view(), out);
  }
  for (const auto& [name, values] : block.fields.entries())
    for (const auto& v : values) encode_line(name, v.view(), out);
}

}  // namespace velk::transport
