// Absolute URIs of the form scheme://authority[path][?query] (RFC 3986), as
// named by a token's server address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velk::protocol {

struct Uri {
  std::string text;       // the whole URI as parsed
  std::string scheme;     // lower-case as given, e.g. "https"
  std::string authority;  // [userinfo@]host[:port]
  std::string host;       // the host without userinfo, port or IPv6 brackets
  std::optional<std::uint16_t> port;
  std::string path_and_query;  // "" when the URI ends after the authority

  // Absent unless `text` has a scheme, "://", a non-empty host, an optional
  // decimal port up to 65535, and only URI characters.
  static std::optional<Uri> parse(std::string_view text);

  friend bool operator==(const Uri&, const Uri&) = default;
};

}  // namespace velk::protocol
