// QUIC connection establishment: resolution, the staggered race over the
// resolved addresses, the client configuration, and the request path.
#pragma once

#include "transport/quic.hpp"
#include "util/result.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::transport {

struct ConnectOptions {
  bool allow_invalid_certificates = false;
  bool allow_invalid_hostnames = false;
};

struct ConnectError {
  enum Kind {
    Unreachable,
    QuicConnect,
    QuicConnection,
    QuicConfiguration,
    QuicCipherSuite,
    WebTransport,
    TlsHandshake,
    InvalidServerName,
    Io,
    InvalidPath,
  };
  Kind kind;
  std::string detail;  // the wrapped error's text, the TLS failure, or the URL path
  std::string text() const;

  static ConnectError timed_out() { return {QuicConnection, ConnectionError::timed_out().text()}; }
};

// The parts of a URL the client uses. Host is without brackets for IPv6.
struct Url {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;   // empty when the URL has none
  std::string query;  // without '?'
};
// Parses "scheme://host[:port][/path][?query][#fragment]"; nullopt when malformed.
std::optional<Url> parse_url(std::string_view text);

// Local port-0 binding, QUIC and TLS settings of one attempt.
Result<ClientConfig, ConnectError> build_client_config(bool allow_invalid_certificates, bool allow_invalid_hostnames);

// The request path: URL path (or "/"), then the api version, client version,
// platform and unique id as query fields.
Result<std::string, ConnectError> build_path(const Url& url, std::string_view version, std::string_view unique_id,
                                             bool second_api_version);

// Orders addresses so that families alternate, IPv4 first.
void alternate_families(std::vector<asio::ip::udp::endpoint>& addresses);

// Delay before attempt i of the race.
inline constexpr std::chrono::milliseconds kAttemptStagger{50};

// Resolves host and port (off the runtime thread) and races one connection
// attempt per address, each started kAttemptStagger after the previous one.
// Must be awaited on the runtime's executor; no overall time limit here.
asio::awaitable<Result<std::shared_ptr<Connection>, ConnectError>> quic_connect(std::string host, std::uint16_t port,
                                                                                 std::string server_name,
                                                                                 ConnectOptions options);

// The same race over given addresses (no resolution).
asio::awaitable<Result<std::shared_ptr<Connection>, ConnectError>> quic_connect_addresses(
    std::string host, std::vector<asio::ip::udp::endpoint> addresses, std::string server_name, ConnectOptions options);

}  // namespace velk::transport
