// QUIC variable-length integers (RFC 9000, section 16).
//
// The two top bits of the first byte give the encoded length (1, 2, 4 or 8 bytes); the
// remaining bits hold the value in network byte order. Values range from 0 to 2^62 - 1.
// Readers accept any of the four lengths for any value; writers use the shortest form
// unless a length is asked for explicitly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velk::protocol::varint {

inline constexpr std::uint64_t kMax = (std::uint64_t{1} << 62) - 1;

// Number of bytes of the shortest encoding of `value`; 0 when the value exceeds kMax.
constexpr std::size_t encoded_size(std::uint64_t value) noexcept {
  if (value < (1u << 6)) return 1;
  if (value < (1u << 14)) return 2;
  if (value < (std::uint64_t{1} << 30)) return 4;
  if (value <= kMax) return 8;
  return 0;
}

// Total length of the integer whose first byte is `first` (1, 2, 4 or 8).
constexpr std::size_t decoded_size(std::uint8_t first) noexcept {
  return std::size_t{1} << (first >> 6);
}

struct Decoded {
  std::uint64_t value;
  std::size_t size;  // bytes consumed
};

// Reads one integer from the front of `in`; nullopt when `in` does not hold all of it yet.
inline std::optional<Decoded> read(std::span<const std::uint8_t> in) noexcept {
  if (in.empty()) return std::nullopt;
  const std::size_t n = decoded_size(in[0]);
  if (in.size() < n) return std::nullopt;
  std::uint64_t v = in[0] & 0x3Fu;
  for (std::size_t i = 1; i < n; ++i) v = (v << 8) | in[i];
  return Decoded{v, n};
}

// Writes `value` using exactly `size` bytes (1, 2, 4 or 8) into the front of `out`.
// Returns `size`, or 0 when the value does not fit that size, the size is not one of the
// four lengths, or `out` is too short. Nothing is written on failure.
inline std::size_t write_sized(std::uint64_t value, std::size_t size,
                               std::span<std::uint8_t> out) noexcept {
  std::uint8_t prefix;
  switch (size) {
    case 1: prefix = 0x00; break;
    case 2: prefix = 0x40; break;
    case 4: prefix = 0x80; break;
    case 8: prefix = 0xC0; break;
    default: return 0;
  }
  if (value > kMax || encoded_size(value) > size || out.size() < size) return 0;
  for (std::size_t i = size; i-- > 0;) {
    out[i] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
  out[0] |= prefix;
  return size;
}

// Writes the shortest encoding of `value` into the front of `out`. Returns the bytes
// written, or 0 when the value exceeds kMax or `out` is too short.
inline std::size_t write(std::uint64_t value, std::span<std::uint8_t> out) noexcept {
  const std::size_t n = encoded_size(value);
  return n == 0 ? 0 : write_sized(value, n, out);
}

// Appends the shortest encoding of `value`; returns false (appending nothing) when the
// value exceeds kMax.
inline bool append(std::uint64_t value, std::vector<std::uint8_t>& out) {
  const std::size_t n = encoded_size(value);
  if (n == 0) return false;
  std::uint8_t tmp[8];
  write_sized(value, n, tmp);
  out.insert(out.end(), tmp, tmp + n);
  return true;
}

}  // namespace velk::protocol::varint
