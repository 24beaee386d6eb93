/*
 * Encodes and decodes base64 in the standard or URL-safe alphabet, with optional padding when
 * encoding. Both directions use 256-entry lookup tables built at compile time from the two symbol
 * strings. Decoding splits the input into a strict body of whole quads and a final quad that
 * carries all the padding, length and trailing-bit checks. The first fault found is reported as a
 * DecodeError, with an offset and byte where it has them.
 */
#include "protocol/base64.hpp"

#include <array>

namespace velk::protocol::base64 {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xFF;
constexpr std::uint8_t kPad = '=';

// Maps each byte value to its 6-bit index in symbols and every other byte, '=' included, to
// kInvalid, so one lookup both validates and decodes a symbol.
constexpr std::array<std::uint8_t, 256> make_table(const char* symbols) {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<std::uint8_t>(symbols[i])] = i;
  return t;
}

constexpr auto kStandardTable = make_table(kStandard);
constexpr auto kUrlSafeTable = make_table(kUrlSafe);

}  // namespace

std::string DecodeError::message() const {
  switch (kind) {
    case Kind::InvalidByte:
      return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
    case Kind::InvalidLength:
      return "Invalid input length: " + std::to_string(length);
    case Kind::InvalidLastSymbol:
      return "Invalid last symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
    case Kind::InvalidPadding:
      return "Invalid padding";
  }
  // Reached only if kind holds a value outside the listed cases.
  return "Invalid padding";
}

std::string encode(std::span<const std::uint8_t> data, Alphabet alphabet, bool pad) {
  const char* sym = alphabet == Alphabet::Standard ? kStandard : kUrlSafe;
  std::string out;
  // Reserves the padded size of four symbols per started group of three bytes; for example, 4
  // input bytes reserve 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Packs three bytes big-endian into 24 bits and emits four 6-bit indices, highest bits first.
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(sym[(n >> 18) & 63]);
    out.push_back(sym[(n >> 12) & 63]);
    out.push_back(sym[(n >> 6) & 63]);
    out.push_back(sym[n & 63]);
  }
  std::size_t rest = data.size() - i;
  // One leftover byte gives 12 bits, which is two symbols whose low bits are zero; two leftover
  // bytes give three symbols.
  if (rest == 1) {
    std::uint32_t n = std::uint32_t{data[i]} << 16;
    out.push_back(sym[(n >> 18) & 63]);
    out.push_back(sym[(n >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out.push_back(sym[(n >> 18) & 63]);
    out.push_back(sym[(n >> 12) & 63]);
    out.push_back(sym[(n >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Every quad but the last is decoded strictly (no '=' at all); the last one,
// which may be partial or padded, is checked for padding, length and
// non-zero trailing bits, in that order.
Result<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text, Alphabet alphabet,
                                                      Padding padding) {
  const auto& table = alphabet == Alphabet::Standard ? kStandardTable : kUrlSafeTable;
  const auto* in = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  const std::size_t rem = n % 4;

  // A lone trailing symbol is reported as a bad byte rather than a bad length
  // when it is not a base64 symbol at all (a stray newline, say).
  if (rem == 1) {
    std::uint8_t last = in[n - 1];
    if (last != kPad && table[last] == kInvalid) return Err(DecodeError::invalid_byte(n - 1, last));
  }

  std::size_t body = n - rem;
  // When the length is a multiple of four, the last full quad is held back from the strict loop so
  // its padding goes through the tail checks; with a remainder of 2 or 3, the partial quad is the
  // tail.
  if (rem == 0) body = body >= 4 ? body - 4 : 0;

  std::vector<std::uint8_t> out;
  out.reserve(n / 4 * 3 + 3);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t acc = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      std::uint8_t m = table[in[i + k]];
      // '=' maps to kInvalid, so padding inside the body is reported here as a bad byte.
      if (m == kInvalid) return Err(DecodeError::invalid_byte(i + k, in[i + k]));
      acc = (acc << 6) | m;
    }
    out.push_back(static_cast<std::uint8_t>(acc >> 16));
    out.push_back(static_cast<std::uint8_t>(acc >> 8));
    out.push_back(static_cast<std::uint8_t>(acc));
  }

  std::size_t morsel_count = 0;
  std::size_t pad_count = 0;
  std::size_t first_pad = 0;
  std::uint8_t last_symbol = 0;
  std::uint8_t morsels[4] = {0, 0, 0, 0};
  for (std::size_t k = 0; body + k < n; ++k) {
    std::uint8_t b = in[body + k];
    if (b == kPad) {
      // Padding may only follow two or three symbols of the quad.
      if (k < 2) return Err(DecodeError::invalid_byte(body + k, b));
      if (pad_count == 0) first_pad = k;
      ++pad_count;
      continue;
    }
    // A symbol after padding: report the first '='.
    if (pad_count > 0) return Err(DecodeError::invalid_byte(body + first_pad, kPad));
    last_symbol = b;
    std::uint8_t m = table[b];
    if (m == kInvalid) return Err(DecodeError::invalid_byte(body + k, b));
    morsels[morsel_count++] = m;
  }

  // One symbol cannot make a byte; "QQQQQ" leaves morsel_count 1 and reports length 5. Empty input
  // passes every check and yields an empty vector.
  if (n != 0 && morsel_count < 2) return Err(DecodeError::invalid_length(body + morsel_count));

  // Canonical mode needs symbols plus '=' to fill the quad exactly, so two symbols need "=="; any
  // other mode refuses any '='.
  if (padding == Padding::Canonical) {
    if ((pad_count + morsel_count) % 4 != 0) return Err(DecodeError::invalid_padding());
  } else if (pad_count > 0) {
    return Err(DecodeError::invalid_padding());
  }

  // Two, three or four symbols yield one, two or three bytes. The symbols are stacked from bit 31
  // down, and unused masks every bit below the last whole byte. For example, "QR" gives acc
  // 0x41100000 and mask 0x00FFFFFF, leaving 0x00100000, so R is refused as a last symbol, whereas
  // "QQ" decodes to 0x41.
  const std::size_t bytes = morsel_count * 6 / 8;
  std::uint32_t acc = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                      (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
  const std::uint32_t unused = bytes >= 4 ? 0 : (~std::uint32_t{0} >> (bytes * 8));
  if ((acc & unused) != 0) return Err(DecodeError::invalid_last_symbol(body + morsel_count - 1, last_symbol));
  for (std::size_t k = 0; k < bytes; ++k) out.push_back(static_cast<std::uint8_t>(acc >> (24 - 8 * k)));
  return out;
}

}  // namespace velk::protocol::base64
