// QPACK field sections with the static table only (no dynamic table), the
// Huffman string decoder, and the HTTP/3 pseudo-headers and field map.
#pragma once

#include "transport/buffer_chain.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::transport {

struct QpackError {
  enum Kind { Malformed, UnexpectedEnd, NotSupported, RepeatedPseudoHeader, InvalidHeaderName, InvalidHeaderValue };
  Kind kind;
  std::string text() const;
  friend bool operator==(const QpackError& a, const QpackError& b) { return a.kind == b.kind; }
};

// The six pseudo-headers, in encoding order.
struct PseudoHeaders {
  std::optional<Bytes> method;     // ":method"
  std::optional<Bytes> scheme;     // ":scheme"
  std::optional<Bytes> authority;  // ":authority"
  std::optional<Bytes> path;       // ":path"
  std::optional<Bytes> protocol;   // ":protocol"
  std::optional<Bytes> status;     // ":status"
};

// Ordinary fields: lowercase name -> values in arrival order; names iterate
// in insertion order. Holds at most kMaxEntries values in all.
class HeaderMap {
 public:
  static constexpr std::size_t kMaxEntries = 32768;
  using Entry = std::pair<std::string, std::vector<Bytes>>;

  // Appends a value; false when the map is full.
  bool append(std::string_view name, Bytes value);
  const std::vector<Bytes>* get(std::string_view name) const;
  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return count_; }

 private:
  std::vector<Entry> entries_;
  std::size_t count_ = 0;
};

// Pseudo-headers plus field map of one HEADERS frame.
struct HeaderBlock {
  PseudoHeaders pseudo;
  HeaderMap fields;
};

// True when the value has no byte below 0x20 except tab, and no 0x7F.
bool valid_header_value(std::string_view v);
// True for a non-empty lowercase HTTP field name (token characters, no upper case).
bool valid_header_name(std::string_view n);

// Static table (99 entries).
struct StaticEntry {
  std::string_view name;
  std::string_view value;
};
inline constexpr std::size_t kStaticTableSize = 99;
const StaticEntry& static_entry(std::size_t index);

struct SearchResult {
  enum Kind { None, NameOnly, NameValue };
  Kind kind = None;
  std::size_t index = 0;
};
// The first entry matching name and value; else the first matching the name.
SearchResult search(std::string_view name, std::string_view value);

// Prefixed integer of RFC 7541 §5.1; the first byte is already read.
Result<std::uint64_t, QpackError> decode_prefixed_int(std::uint8_t first, unsigned prefix_bits, LimitedCursor& c);
// A string whose length prefix has `prefix_bits` bits; the H bit is the bit above the prefix.
Result<Bytes, QpackError> decode_string(std::uint8_t first, unsigned prefix_bits, LimitedCursor& c);
// Writes a string without Huffman coding.
void encode_string(std::uint8_t pattern, unsigned prefix_bits, std::string_view text, std::vector<std::uint8_t>& out);
// Decodes a Huffman-coded string (RFC 7541 Appendix B).
Result<std::vector<std::uint8_t>, QpackError> huffman_decode(const std::uint8_t* p, std::size_t n);

// Yields one field line per step until the limited cursor is empty.
class HeadersDecoder {
 public:
  explicit HeadersDecoder(LimitedCursor c) : c_(c) {}
  // nullopt at the end of the section.
  std::optional<Result<std::pair<Bytes, Bytes>, QpackError>> next();

 private:
  LimitedCursor c_;
  bool failed_ = false;
};

// Decodes a whole field section (the payload of a HEADERS frame).
Result<HeaderBlock, QpackError> decode_field_section(LimitedCursor c);
// Appends the encoded field section of the block.
void encode_field_section(const HeaderBlock& block, std::vector<std::uint8_t>& out);

}  // namespace velk::transport
