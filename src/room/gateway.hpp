// The gateway exchange: one HTTPS POST of a JSON-RPC "Connect" call with the
// room token as bearer authorization; the answer's token names the room
// server. Carried by the process-wide HTTP client (libcurl, GnuTLS flavour).
#pragma once

#include "room/errors.hpp"
#include "util/result.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace velk::room {

struct HttpClientOptions {
  std::optional<std::string> proxy;
  std::optional<bool> allow_invalid_certificates;
  std::optional<bool> allow_invalid_hostnames;
};

// Configuration of the shared client; each exchange uses a fresh transfer on it.
struct HttpClient {
  std::string user_agent;
  std::optional<std::string> proxy;
  bool allow_invalid_certificates = false;
  bool allow_invalid_hostnames = false;
  std::optional<std::string> extra_ca_file;  // SSL_CERT_FILE, trusted besides the system store
};

Result<void, std::string> initialize_http_client(const HttpClientOptions& options, const std::string& user_agent);
std::shared_ptr<const HttpClient> http_client();

// The JSON-RPC answer: the token, or Rejected / InvalidResponse.
Result<std::string, GatewayError> parse_response(const nlohmann::json& value);

// The answer with the token's signature replaced, safe for the logs.
nlohmann::json redact_response(nlohmann::json value);

// Whether a header value holds only visible ASCII, space, tab and bytes of 128 and above.
bool valid_header_value(const std::string& value);

class Gateway {
 public:
  explicit Gateway(std::string url) : url_(std::move(url)) {}
  // Blocking: run off the runtime thread. The whole exchange is bounded by `limit`;
  // running out is reported as a Connection failure, and so is `abort` turning
  // true (checked at least every 50 ms).
  Result<std::string, GatewayError> request_token(const std::string& token,
                                                  std::chrono::milliseconds limit = std::chrono::seconds(10),
                                                  const std::atomic<bool>* abort = nullptr) const;

 private:
  std::string url_;
};

}  // namespace velk::room

namespace velk::room {
// The gateway address as a URL: texts without "://" get "https://" in front.
// The error is the URL parser's description; a URL with credentials (user or password) and
// any scheme but https (plain http is allowed to a loopback host only) are refused.
Result<std::string, std::string> normalise_gateway_url(const std::string& gateway);
}  // namespace velk::room
