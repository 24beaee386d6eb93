// QUIC variable-length integers (two high bits of the first byte give the
// length: 1, 2, 4 or 8 bytes, big-endian, values below 2^62).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace velk::transport {

inline constexpr std::uint64_t kVarIntMax = (std::uint64_t{1} << 62) - 1;

// Encoded size of v (v must be at most kVarIntMax).
constexpr std::size_t varint_size(std::uint64_t v) {
  return v < 64 ? 1 : v < 16384 ? 2 : v < 1073741824 ? 4 : 8;
}

// Length of an integer whose first byte is b.
constexpr std::size_t varint_len_from_first(std::uint8_t b) { return std::size_t{1} << (b >> 6); }

// Appends v; returns false (appending nothing) when v does not fit.
inline bool varint_append(std::vector<std::uint8_t>& out, std::uint64_t v) {
  if (v > kVarIntMax) return false;
  std::size_t n = varint_size(v);
  std::uint8_t tag = n == 1 ? 0x00 : n == 2 ? 0x40 : n == 4 ? 0x80 : 0xC0;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t b = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
    if (i == 0) b |= tag;
    out.push_back(b);
  }
  return true;
}

// Decodes from a contiguous buffer; nullopt when cut off. `used` gets the length.
inline std::optional<std::uint64_t> varint_decode(const std::uint8_t* p, std::size_t len, std::size_t* used = nullptr) {
  if (len == 0) return std::nullopt;
  std::size_t n = varint_len_from_first(p[0]);
  if (len < n) return std::nullopt;
  std::uint64_t v = p[0] & 0x3F;
  for (std::size_t i = 1; i < n; ++i) v = (v << 8) | p[i];
  if (used) *used = n;
  return v;
}

}  // namespace velk::transport
