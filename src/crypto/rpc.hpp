// Room event text built by the encryption core.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "crypto/error.hpp"
#include "crypto/utils.hpp"

namespace velk::crypto {

// Nesting limit of MessagePack values converted to JSON (the top value is level 1).
inline constexpr unsigned kMaxUserDataDepth = 1024;

// The JSON value of bytes holding exactly one complete MessagePack value with a JSON form;
// none on a read failure, bytes left over, too deep a nesting, or a value without a JSON
// form (a map key that is not valid UTF-8 text).
std::optional<nlohmann::json> msgpack_to_json(ByteView bytes);

// The compact JSON text {"PeerChanged":{"peer_id":peer,"user_data":value}}, where value is
// the user data's JSON value, or the array of its byte values when it has none.
CryptoResult<std::string> create_update_user_data(uint32_t peer_id, ByteView user_data);

}  // namespace velk::crypto
