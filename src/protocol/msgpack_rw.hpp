// Low-level MessagePack markers: writers that pick the smallest form, and readers that
// accept every form of a kind and check ranges. Used directly by the binary formats that
// are sequences of MessagePack values (datagrams, socket stream headers) and by the message
// encoders.
//
// Writers return false when a fixed output slice lacks room. The "multi-byte value"
// writers (integers, lengths, strings, binaries, floats) and the single-byte writers
// (positive fixint, nil, booleans) are told apart by their callers' error reporting.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

#include "protocol/io.hpp"

namespace velk::protocol::mp {

// ---- writing ----------------------------------------------------------------------------

bool write_pfix(ByteWriter& w, std::uint8_t v);  // v <= 0x7F
bool write_nil(ByteWriter& w);
bool write_bool(ByteWriter& w, bool v);
bool write_uint(ByteWriter& w, std::uint64_t v);  // smallest unsigned form
bool write_int(ByteWriter& w, std::int64_t v);    // smallest form; non-negative as unsigned
bool write_u32_fixed(ByteWriter& w, std::uint32_t v);  // always 0xCE + 4 bytes
bool write_f64(ByteWriter& w, double v);
bool write_str_len(ByteWriter& w, std::uint32_t len);
bool write_str(ByteWriter& w, std::string_view s);
bool write_bin_len(ByteWriter& w, std::uint32_t len);
bool write_bin(ByteWriter& w, ByteView b);
bool write_array_len(ByteWriter& w, std::uint32_t len);
bool write_map_len(ByteWriter& w, std::uint32_t len);

// ---- reading ----------------------------------------------------------------------------

enum class ReadError { MarkerRead, DataRead, TypeMismatch, OutOfRange };

const char* read_error_text(ReadError e) noexcept;

template <class T>
struct ReadResult {
  T value{};
  bool ok = false;
  ReadError error = ReadError::MarkerRead;
  static ReadResult good(T v) { return {v, true, ReadError::MarkerRead}; }
  static ReadResult bad(ReadError e) { return {T{}, false, e}; }
};

// Any integer form (fixints, uint8..uint64, int8..int64), as a 128-bit-free pair:
// negative values come back in `negative` with `value` holding the two's complement.
struct AnyInt {
  bool negative = false;
  std::uint64_t value = 0;
};

ReadResult<AnyInt> read_any_int(ByteReader& r);

// Reads any integer form and converts it to T, failing with OutOfRange when it does not fit.
template <class T>
ReadResult<T> read_int(ByteReader& r) {
  auto a = read_any_int(r);
  if (!a.ok) return ReadResult<T>::bad(a.error);
  if (a.value.negative) {
    const auto v = static_cast<std::int64_t>(a.value.value);
    if constexpr (std::numeric_limits<T>::is_signed) {
      if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
        return ReadResult<T>::bad(ReadError::OutOfRange);
      return ReadResult<T>::good(static_cast<T>(v));
    } else {
      return ReadResult<T>::bad(ReadError::OutOfRange);
    }
  }
  if (a.value.value > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
    return ReadResult<T>::bad(ReadError::OutOfRange);
  return ReadResult<T>::good(static_cast<T>(a.value.value));
}

ReadResult<std::uint8_t> read_pfix(ByteReader& r);
ReadResult<bool> read_bool(ByteReader& r);
ReadResult<std::uint32_t> read_array_len(ByteReader& r);
ReadResult<std::uint32_t> read_map_len(ByteReader& r);
ReadResult<std::uint32_t> read_bin_len(ByteReader& r);

}  // namespace velk::protocol::mp
