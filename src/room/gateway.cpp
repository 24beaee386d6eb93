#include "room/gateway.hpp"

#include "transport/tls.hpp"
#include "util/log.hpp"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <memory>
#include <optional>

#include <mutex>
#include <shared_mutex>

namespace velk::room {

namespace {

std::shared_mutex g_slot_mu;
std::shared_ptr<const HttpClient> g_slot;

constexpr const char* kBody = R"({"jsonrpc":"2.0","id":1,"method":"Connect","params":{"protocol":"quic"}})";

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t collect(char* ptr, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(ptr, size * n);
  return size * n;
}

// A token's signature is its credential: keep header and claims, drop the rest.
std::string redact_token(const std::string& token) {
  auto dot = token.rfind('.');
  if (dot == std::string::npos) return "<redacted>";
  return token.substr(0, dot) + ".<redacted>";
}

}  // namespace

Result<void, std::string> initialize_http_client(const HttpClientOptions& options, const std::string& user_agent) {
  global_init();
  auto tls = transport::tls_client_config({"http/1.1"}, options.allow_invalid_certificates.value_or(false),
                                          options.allow_invalid_hostnames.value_or(false));
  auto client = std::make_shared<HttpClient>();
  client->user_agent = user_agent;
  client->allow_invalid_certificates = tls->allow_invalid_certificates();
  client->allow_invalid_hostnames = tls->allow_invalid_hostnames();
  client->extra_ca_file = tls->extra_ca_file();
  if (options.proxy) {
    CURLU* u = curl_url();
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, options.proxy->c_str(), 0);
    curl_url_cleanup(u);
    if (rc != CURLUE_OK) {
      log::get("room")->warn("ignoring invalid value for http_client.proxy ({}); {}", *options.proxy,
                             curl_url_strerror(rc));
    } else {
      client->proxy = options.proxy;
    }
  }
  std::unique_lock lk(g_slot_mu);
  g_slot = std::move(client);
  return {};
}

std::shared_ptr<const HttpClient> http_client() {
  std::shared_lock lk(g_slot_mu);
  return g_slot;
}

bool valid_header_value(const std::string& value) {
  for (unsigned char c : value)
    if ((c < 32 && c != 9) || c == 127) return false;
  return true;
}

Result<std::string, GatewayError> parse_response(const nlohmann::json& value) {
  if (!value.is_object()) return Err(GatewayError{GatewayError::InvalidResponse, {}});
  if (auto e = value.find("error"); e != value.end()) {
    if (e->is_object()) {
      auto m = e->find("message");
      if (m != e->end() && m->is_string()) return Err(GatewayError{GatewayError::Rejected, m->get<std::string>()});
    }
    return Err(GatewayError{GatewayError::InvalidResponse, {}});
  }
  if (auto r = value.find("result"); r != value.end() && r->is_object()) {
    auto t = r->find("token");
    if (t != r->end() && t->is_string()) return t->get<std::string>();
  }
  return Err(GatewayError{GatewayError::InvalidResponse, {}});
}

nlohmann::json redact_response(nlohmann::json value) {
  if (value.is_object()) {
    auto r = value.find("result");
    if (r != value.end() && r->is_object()) {
      auto t = r->find("token");
      if (t != r->end() && t->is_string()) *t = redact_token(t->get<std::string>());
    }
  }
  return value;
}

namespace {

// curl_easy_perform, but checking `abort` between waits of at most 50 ms.
CURLcode perform(CURL* curl, const std::atomic<bool>* abort) {
  if (!abort) return curl_easy_perform(curl);
  CURLM* multi = curl_multi_init();
  if (!multi) return CURLE_OUT_OF_MEMORY;
  CURLcode rc = CURLE_OK;
  if (curl_multi_add_handle(multi, curl) != CURLM_OK) {
    curl_multi_cleanup(multi);
    return CURLE_FAILED_INIT;
  }
  for (int running = 1;;) {
    if (abort->load()) {
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    if (!running) {
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left))
        if (m->msg == CURLMSG_DONE) rc = m->data.result;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, 50, nullptr);
  }
  curl_multi_remove_handle(multi, curl);
  curl_multi_cleanup(multi);
  return rc;
}

}  // namespace

Result<std::string, GatewayError> Gateway::request_token(const std::string& token, std::chrono::milliseconds limit,
                                                         const std::atomic<bool>* abort) const {
  const std::string authorization = "Bearer " + token;
  auto client = http_client();
  if (!client) {
    auto r = initialize_http_client({}, "lattra-client-lib/2.1.0");
    if (!r) return Err(GatewayError{GatewayError::Client, r.error()});
    client = http_client();
  }
  if (!valid_header_value(authorization)) return Err(GatewayError{GatewayError::InvalidAuthorizationValue, {}});

  CURL* curl = curl_easy_init();
  if (!curl) return Err(GatewayError{GatewayError::Client, "failed to create the HTTP transfer"});
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  struct curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, ("Authorization: " + authorization).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, kBody);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 72L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, client->user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,http");
  if (client->proxy) {
    curl_easy_setopt(curl, CURLOPT_PROXY, client->proxy->c_str());
  } else {
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
  }
  // Trust: the system store, plus the extra CA file when one is named.
  if (client->extra_ca_file) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, client->extra_ca_file->c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, "/etc/ssl/certs");
  }
  if (client->allow_invalid_certificates) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  } else if (client->allow_invalid_hostnames) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  }

  auto logger = log::get("room");
  logger->debug("requesting token from gateway at {}", url_);
  CURLcode rc = perform(curl, abort);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  logger->trace("sent request to gateway using {}; \"{}\"", "Bearer <redacted>", kBody);
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (rc == CURLE_OPERATION_TIMEDOUT) text = "gateway request timed out (" + text + ")";
    if (rc == CURLE_ABORTED_BY_CALLBACK) text = "gateway request cancelled";
    return Err(GatewayError{GatewayError::Connection, text + " (" + url_ + ")"});
  }
  nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) {
    std::string why;
    try {
      auto again = nlohmann::json::parse(body);
      (void)again;
    } catch (const std::exception& e) {
      why = e.what();
    }
    return Err(GatewayError{GatewayError::Json, why});
  }
  logger->trace("received response from gateway; {}", redact_response(value).dump());
  return parse_response(value);
}

}  // namespace velk::room

namespace velk::room {
namespace {

// A part of a parsed URL, or nothing when it is absent.
std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, 0) != CURLUE_OK || !value) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

bool is_loopback_host(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host == "localhost" || host == "::1") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return false;
}

}  // namespace

Result<std::string, std::string> normalise_gateway_url(const std::string& gateway) {
  std::string text = gateway.find("://") != std::string::npos ? gateway : "https://" + gateway;
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Err(std::string(curl_url_strerror(rc)));
  // The gateway receives the token as a bearer credential: never in clear text, and a URL
  // never carries credentials of its own (they would end up in logs, errors and dumps).
  if (url_part(u.get(), CURLUPART_USER) || url_part(u.get(), CURLUPART_PASSWORD))
    return Err(std::string("credentials in the URL are not accepted"));
  const auto scheme = url_part(u.get(), CURLUPART_SCHEME).value_or("");
  const auto host = url_part(u.get(), CURLUPART_HOST).value_or("");
  if (scheme != "https" && !(scheme == "http" && is_loopback_host(host)))
    return Err(std::string("the gateway must use https (plain http only to a loopback address)"));
  return text;
}
}  // namespace velk::room
