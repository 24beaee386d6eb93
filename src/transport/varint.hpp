// QUIC variable-length integers for the transport's frame and stream code: thin
// names over the protocol library's codec (one implementation for the project).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "protocol/varint.hpp"

namespace velk::transport {

inline constexpr std::uint64_t kVarIntMax = protocol::varint::kMax;

// Encoded size of v (v must be at most kVarIntMax).
constexpr std::size_t varint_size(std::uint64_t v) { return protocol::varint::encoded_size(v); }

// Length of an integer whose first byte is b.
constexpr std::size_t varint_len_from_first(std::uint8_t b) { return protocol::varint::decoded_size(b); }

// Appends v; returns false (appending nothing) when v does not fit.
inline bool varint_append(std::vector<std::uint8_t>& out, std::uint64_t v) { return protocol::varint::append(v, out); }

// Decodes from a contiguous buffer; nullopt when cut off. `used` gets the length.
inline std::optional<std::uint64_t> varint_decode(const std::uint8_t* p, std::size_t len, std::size_t* used = nullptr) {
  auto d = protocol::varint::read(std::span<const std::uint8_t>(p, len));
  if (!d) return std::nullopt;
  if (used) *used = d->size;
  return d->value;
}

}  // namespace velk::transport
