/*
 * Encodes and decodes single MessagePack markers and their big-endian payloads over ByteWriter and
 * ByteReader. Writers choose the shortest form for a value and pass on the writer's result, so a
 * full fixed slice surfaces as false. Readers consume the marker, then the payload, and report
 * through ReadError which of the two steps failed. Array, map and binary lengths share one reader,
 * set up by a fix-form mask and their sized markers.
 */
#include "protocol/msgpack_rw.hpp"

#include <cstring>

namespace velk::protocol::mp {
namespace {

// Builds the marker and the low n bytes of v, most significant first, in one buffer, so a slice
// writer takes all n + 1 bytes or none. For v = 0x1234 and n = 2 the buffer is marker, 0x12, 0x34.
bool put_be(ByteWriter& w, std::uint8_t marker, std::uint64_t v, std::size_t n) {
  std::uint8_t buf[9];
  buf[0] = marker;
  for (std::size_t i = 0; i < n; ++i) buf[n - i] = static_cast<std::uint8_t>(v >> (8 * i));
  return w.write(buf, n + 1);
}

}  // namespace

bool write_pfix(ByteWriter& w, std::uint8_t v) { return w.put(v & 0x7F); }
bool write_nil(ByteWriter& w) { return w.put(0xC0); }
bool write_bool(ByteWriter& w, bool v) { return w.put(v ? 0xC3 : 0xC2); }

bool write_uint(ByteWriter& w, std::uint64_t v) {
  // Values below 0x80 are their own one-byte positive fixint; 200 becomes 0xCC 0xC8.
  if (v < 0x80) return w.put(static_cast<std::uint8_t>(v));
  if (v <= 0xFF) return put_be(w, 0xCC, v, 1);
  if (v <= 0xFFFF) return put_be(w, 0xCD, v, 2);
  if (v <= 0xFFFFFFFFu) return put_be(w, 0xCE, v, 4);
  return put_be(w, 0xCF, v, 8);
}

bool write_int(ByteWriter& w, std::int64_t v) {
  if (v >= 0) return write_uint(w, static_cast<std::uint64_t>(v));
  const auto u = static_cast<std::uint64_t>(v);
  // Negative fixints cover -32 to -1 and are the low byte of the two's complement, so -5 is 0xFB.
  // Larger magnitudes pass the full two's complement to put_be, which keeps only the low n bytes.
  if (v >= -32) return w.put(static_cast<std::uint8_t>(u));
  if (v >= -128) return put_be(w, 0xD0, u, 1);
  if (v >= -32768) return put_be(w, 0xD1, u, 2);
  if (v >= -2147483648LL) return put_be(w, 0xD2, u, 4);
  return put_be(w, 0xD3, u, 8);
}

bool write_u32_fixed(ByteWriter& w, std::uint32_t v) { return put_be(w, 0xCE, v, 4); }

bool write_f64(ByteWriter& w, double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, 8);
  return put_be(w, 0xCB, bits, 8);
}

bool write_str_len(ByteWriter& w, std::uint32_t len) {
  // Strings have a 5-bit fix form, 0xA0 plus a length of up to 31, besides the 8-, 16- and 32-bit
  // lengths.
  if (len < 32) return w.put(static_cast<std::uint8_t>(0xA0 | len));
  if (len <= 0xFF) return put_be(w, 0xD9, len, 1);
  if (len <= 0xFFFF) return put_be(w, 0xDA, len, 2);
  return put_be(w, 0xDB, len, 4);
}

bool write_str(ByteWriter& w, std::string_view s) {
  return write_str_len(w, static_cast<std::uint32_t>(s.size())) &&
         w.write(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

bool write_bin_len(ByteWriter& w, std::uint32_t len) {
  // Binary lengths have no fix form, so even an empty binary takes two bytes (0xC4 0x00).
  if (len <= 0xFF) return put_be(w, 0xC4, len, 1);
  if (len <= 0xFFFF) return put_be(w, 0xC5, len, 2);
  return put_be(w, 0xC6, len, 4);
}

bool write_bin(ByteWriter& w, ByteView b) {
  return write_bin_len(w, static_cast<std::uint32_t>(b.size())) && w.write(b);
}

bool write_array_len(ByteWriter& w, std::uint32_t len) {
  // Arrays and maps have a 4-bit fix form but no 8-bit length form, so 16 elements already take
  // three bytes.
  if (len < 16) return w.put(static_cast<std::uint8_t>(0x90 | len));
  if (len <= 0xFFFF) return put_be(w, 0xDC, len, 2);
  return put_be(w, 0xDD, len, 4);
}

bool write_map_len(ByteWriter& w, std::uint32_t len) {
  if (len < 16) return w.put(static_cast<std::uint8_t>(0x80 | len));
  if (len <= 0xFFFF) return put_be(w, 0xDE, len, 2);
  return put_be(w, 0xDF, len, 4);
}

const char* read_error_text(ReadError e) noexcept {
  switch (e) {
    case ReadError::MarkerRead: return "failed to read MessagePack marker";
    case ReadError::DataRead: return "failed to read MessagePack data";
    case ReadError::TypeMismatch: return "the type decoded isn't match with the expected one";
    case ReadError::OutOfRange: return "out of range integral type conversion attempted";
  }
  return "";
}

ReadResult<AnyInt> read_any_int(ByteReader& r) {
  using R = ReadResult<AnyInt>;
  std::uint8_t m;
  if (!r.read_u8(m)) return R::bad(ReadError::MarkerRead);
  if (m <= 0x7F) return R::good({false, m});
  // Negative fixints are sign-extended through int8: 0xFB reads as -5, returned as negative with
  // value 0xFFFFFFFFFFFFFFFB.
  if (m >= 0xE0) return R::good({true, static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int8_t>(m)))});
  std::size_t n;
  bool is_signed;
  switch (m) {
    case 0xCC: n = 1; is_signed = false; break;
    case 0xCD: n = 2; is_signed = false; break;
    case 0xCE: n = 4; is_signed = false; break;
    case 0xCF: n = 8; is_signed = false; break;
    case 0xD0: n = 1; is_signed = true; break;
    case 0xD1: n = 2; is_signed = true; break;
    case 0xD2: n = 4; is_signed = true; break;
    case 0xD3: n = 8; is_signed = true; break;
    default: return R::bad(ReadError::TypeMismatch);
  }
  std::uint64_t v;
  if (!r.read_be(n, v)) return R::bad(ReadError::DataRead);
  if (!is_signed) return R::good({false, v});
  // Sign-extend the n-byte value.
  const unsigned shift = static_cast<unsigned>(64 - 8 * n);
  // Shifting the n-byte value to the top and back arithmetically copies its sign bit down. For n =
  // 1 and v = 0x85, shift is 56 and the result is -123. A signed form that holds a non-negative
  // number comes back with negative false.
  const auto s = static_cast<std::int64_t>(v << shift) >> shift;
  return R::good({s < 0, static_cast<std::uint64_t>(s)});
}

ReadResult<std::uint8_t> read_pfix(ByteReader& r) {
  std::uint8_t m;
  if (!r.read_u8(m)) return ReadResult<std::uint8_t>::bad(ReadError::MarkerRead);
  if (m > 0x7F) return ReadResult<std::uint8_t>::bad(ReadError::TypeMismatch);
  return ReadResult<std::uint8_t>::good(m);
}

ReadResult<bool> read_bool(ByteReader& r) {
  std::uint8_t m;
  if (!r.read_u8(m)) return ReadResult<bool>::bad(ReadError::MarkerRead);
  if (m == 0xC2) return ReadResult<bool>::good(false);
  if (m == 0xC3) return ReadResult<bool>::good(true);
  return ReadResult<bool>::bad(ReadError::TypeMismatch);
}

namespace {

ReadResult<std::uint32_t> read_len(ByteReader& r, std::uint8_t fix_base, std::uint8_t fix_mask,
                                   int m8, int m16, int m32) {
  using R = ReadResult<std::uint32_t>;
  std::uint8_t m;
  if (!r.read_u8(m)) return R::bad(ReadError::MarkerRead);
  // The fix form matches when the bits outside fix_mask equal fix_base, and the length is the
  // masked bits: 0x93 is an array of 3. A zero mask turns this form off.
  if (fix_mask && (m & ~fix_mask) == fix_base) return R::good(m & fix_mask);
  std::size_t n;
  // A negative m8 turns the 8-bit form off, because no marker byte can equal it.
  if (m8 >= 0 && m == m8) n = 1;
  else if (m == m16) n = 2;
  else if (m == m32) n = 4;
  else return R::bad(ReadError::TypeMismatch);
  std::uint64_t v;
  if (!r.read_be(n, v)) return R::bad(ReadError::DataRead);
  return R::good(static_cast<std::uint32_t>(v));
}

}  // namespace

// Arrays take 0x90..0x9F, 0xDC or 0xDD, and maps take 0x80..0x8F, 0xDE or 0xDF. Binaries accept
// only 0xC4, 0xC5 and 0xC6.
ReadResult<std::uint32_t> read_array_len(ByteReader& r) { return read_len(r, 0x90, 0x0F, -1, 0xDC, 0xDD); }
ReadResult<std::uint32_t> read_map_len(ByteReader& r) { return read_len(r, 0x80, 0x0F, -1, 0xDE, 0xDF); }
ReadResult<std::uint32_t> read_bin_len(ByteReader& r) { return read_len(r, 0, 0, 0xC4, 0xC5, 0xC6); }

}  // namespace velk::protocol::mp
