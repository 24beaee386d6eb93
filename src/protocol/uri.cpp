#include "protocol/uri.hpp"

#include <cctype>

namespace velk::protocol {

namespace {

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// unreserved / sub-delims / ":" / "@" / "[" / "]" (percent handled separately)
bool is_authority_char(unsigned char c) {
  if (is_alpha(c) || is_digit(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
    case ':': case '@': case '[': case ']':
      return true;
    default:
      return false;
  }
}

// Path and query: any visible ASCII character except those that never appear
// unencoded in a URI.
bool is_path_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  switch (c) {
    case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
      return false;
    default:
      return true;
  }
}

}  // namespace

std::optional<Uri> Uri::parse(std::string_view text) {
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view scheme = text.substr(0, colon);
  if (!is_alpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
  for (unsigned char c : scheme) {
    if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
  }
  if (text.substr(colon, 3) != "://") return std::nullopt;
  std::string_view rest = text.substr(colon + 3);

  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (authority.empty()) return std::nullopt;

  // Validate the authority: userinfo may hold colons and percent escapes;
  // after the last '@' the host is a reg-name, an IPv4 address or a
  // bracketed IPv6 literal, followed by an optional port.
  int colons = 0;
  bool open_bracket = false, close_bracket = false, percent = false;
  std::size_t at = std::string_view::npos;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(authority[i]);
    if (c == '%') {
      percent = true;
      continue;
    }
    if (!is_authority_char(c)) return std::nullopt;
    switch (c) {
      case ':':
        ++colons;
        break;
      case '[':
        if (percent || open_bracket) return std::nullopt;
        open_bracket = true;
        break;
      case ']':
        if (!open_bracket || close_bracket) return std::nullopt;
        close_bracket = true;
        colons = 0;
        percent = false;
        break;
      case '@':
        at = i;
        colons = 0;
        percent = false;
        break;
      default:
        break;
    }
  }
  if (open_bracket != close_bracket || colons > 1 || percent) return std::nullopt;
  if (at != std::string_view::npos && at + 1 == authority.size()) return std::nullopt;

  std::string_view hostport = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view host = hostport;
  std::string_view port_text;
  bool has_port = false;
  if (!hostport.empty() && hostport.front() == '[') {
    std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = hostport.substr(1, close - 1);
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      has_port = true;
      port_text = after.substr(1);
    }
  } else {
    if (hostport.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    std::size_t c = hostport.find(':');
    if (c != std::string_view::npos) {
      host = hostport.substr(0, c);
      has_port = true;
      port_text = hostport.substr(c + 1);
    }
  }
  if (host.empty()) return std::nullopt;

  std::optional<std::uint16_t> port;
  if (has_port && !port_text.empty()) {
    if (port_text.size() > 5) return std::nullopt;
    std::uint32_t v = 0;
    for (unsigned char c : port_text) {
      if (!is_digit(c)) return std::nullopt;
      v = v * 10 + (c - '0');
    }
    if (v > 65535) return std::nullopt;
    port = static_cast<std::uint16_t>(v);
  }

  // Path and query; a fragment is not part of a request target and is dropped.
  std::size_t hash = tail.find('#');
  std::string_view path_and_query = tail.substr(0, hash);
  for (std::size_t i = 0; i < tail.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(tail[i]);
    if (!is_path_char(c)) return std::nullopt;
  }

  Uri uri;
  uri.text = std::string(text);
  uri.scheme = std::string(scheme);
  uri.authority = std::string(authority);
  uri.host = std::string(host);
  uri.port = port;
  uri.path_and_query = std::string(path_and_query);
  return uri;
}

}  // namespace velk::protocol
