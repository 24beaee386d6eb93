// Base64 (RFC 4648) with the standard and the URL-safe alphabets.
//
// Decoding is strict: padding must be exactly canonical where it is required
// and absent where it is forbidden, and the unused trailing bits of the last
// symbol must be zero. Errors name the offending byte and its offset.
#pragma once

#include "util/result.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk::protocol::base64 {

enum class Alphabet { Standard, UrlSafe };

// How '=' padding is treated when decoding.
enum class Padding {
  Canonical,  // required wherever the length needs it
  None,       // any '=' is an error
};

struct DecodeError {
  enum class Kind { InvalidByte, InvalidLength, InvalidLastSymbol, InvalidPadding };
  Kind kind = Kind::InvalidPadding;
  std::size_t offset = 0;  // InvalidByte, InvalidLastSymbol
  std::uint8_t byte = 0;   // InvalidByte, InvalidLastSymbol
  std::size_t length = 0;  // InvalidLength

  static DecodeError invalid_byte(std::size_t offset, std::uint8_t byte) {
    return {Kind::InvalidByte, offset, byte, 0};
  }
  static DecodeError invalid_length(std::size_t length) { return {Kind::InvalidLength, 0, 0, length}; }
  static DecodeError invalid_last_symbol(std::size_t offset, std::uint8_t byte) {
    return {Kind::InvalidLastSymbol, offset, byte, 0};
  }
  static DecodeError invalid_padding() { return {Kind::InvalidPadding, 0, 0, 0}; }

  std::string message() const;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

inline std::string to_string(const DecodeError& e) { return e.message(); }

std::string encode(std::span<const std::uint8_t> data, Alphabet alphabet, bool pad);
Result<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text, Alphabet alphabet,
                                                      Padding padding);

// Standard alphabet, padded output, canonical padding required on input.
inline std::string encode_standard(std::span<const std::uint8_t> data) {
  return encode(data, Alphabet::Standard, true);
}
inline Result<std::vector<std::uint8_t>, DecodeError> decode_standard(std::string_view text) {
  return decode(text, Alphabet::Standard, Padding::Canonical);
}

// URL-safe alphabet, never padded.
inline std::string encode_url_safe(std::span<const std::uint8_t> data) {
  return encode(data, Alphabet::UrlSafe, false);
}
inline std::string encode_url_safe(std::string_view data) {
  return encode({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}, Alphabet::UrlSafe, false);
}
inline Result<std::vector<std::uint8_t>, DecodeError> decode_url_safe(std::string_view text) {
  return decode(text, Alphabet::UrlSafe, Padding::None);
}

}  // namespace velk::protocol::base64
