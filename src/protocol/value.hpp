// Structured values: depth-limited decoding of one MessagePack value (msgpack-cxx), and the
// conversions between MessagePack and JSON values (nlohmann::json; MessagePack binaries are
// JSON binary values).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <msgpack.hpp>
#include <nlohmann/json.hpp>

#include "protocol/codec.hpp"
#include "protocol/io.hpp"
#include "util/result.hpp"

namespace velk::protocol {

using Json = nlohmann::json;

inline constexpr std::size_t kDefaultMaxDepth = 1024;
// Most elements one decoded value may hold (the value itself, array elements, map keys and map
// values, at every depth). Each costs 24 bytes decoded and tens more as a Python object, so a
// value of tiny elements would cost some 50 times its size (a 16 MB array of one-byte
// integers: 16 M elements); at this bound no value costs more than about 150 MB whatever its
// size, under 10 times the largest room message.
inline constexpr std::size_t kMaxMessageElements = std::size_t{1} << 20;

// Decodes exactly one MessagePack value filling `bytes`, nesting at most `max_depth` levels and
// holding at most `max_elements` elements. The value is framed (and its elements counted)
// first, so every container it declares is present in the input and nothing is built for a
// value that holds too many: memory use is bounded by the input size and the element bound.
// Errors: framing errors, "trailing bytes", Kind::Elements "more than N elements", or the
// reader's message (for example a too deep value).
Result<msgpack::object_handle, DecodeError> unpack_value(ByteView bytes, std::size_t max_depth = kDefaultMaxDepth,
                                                          std::size_t max_elements = kMaxMessageElements);

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;
// `text` with every byte that is not part of well-formed UTF-8 written as \xNN: a valid
// UTF-8 text for messages that quote received bytes.
std::string escape_invalid_utf8(std::string_view text);

// A MessagePack value as JSON: nil -> null, booleans, integers, floats (as double), strings,
// binaries (JSON binary), arrays, maps with string keys. Extension values and non-string map
// keys, and strings that are not valid UTF-8, have no JSON form: nullopt. Later duplicate keys replace earlier ones.
std::optional<Json> msgpack_to_json(const msgpack::object& value);

// Writes a JSON value as MessagePack: null -> nil, booleans, integers in the smallest form,
// floats as float64, strings, binaries as bin, arrays, objects as maps in the object's key
// order (sorted).
void write_json_msgpack(ByteWriter& w, const Json& value);
Bytes json_to_msgpack(const Json& value);
// As above, refusing (nullopt) a value nested deeper than `max_depth` levels instead of
// recursing into it: for JSON that comes from outside.
std::optional<Bytes> json_to_msgpack_limited(const Json& value, std::size_t max_depth = kDefaultMaxDepth);

}  // namespace velk::protocol
