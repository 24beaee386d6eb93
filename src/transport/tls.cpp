/*
 * Builds TLS client configurations and applies them to GnuTLS sessions. tls_client_config resolves
 * the verification flags and the extra CA file, then takes credentials from a process-wide cache
 * keyed by trust setting. configure_session installs those credentials, SNI, ALPN, the chosen
 * verification and a key logger that drops every secret. verification_failure turns the session's
 * verify status into text after a failed handshake.
 */
#include "transport/tls.hpp"

#include "util/log.hpp"

#include <cstdlib>
#include <arpa/inet.h>

#include <cstring>
#include <map>
#include <mutex>

namespace velk::transport {

namespace {

const char* kLogger = "transport";

// Returning 0 accepts each key-log line without storing it anywhere.
int discard_keylog(gnutls_session_t, const char*, const gnutls_datum_t*) { return 0; }

// Verification that forgives only a certificate issued for another name:
// the chain is checked without a name.
int verify_without_name(gnutls_session_t session) {
  unsigned status = 0;
  // The host name is nullptr, so only a name mismatch is forgiven; any other status bit still
  // fails.
  if (gnutls_certificate_verify_peers3(session, nullptr, &status) < 0) return GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
  return status == 0 ? 0 : GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
}

bool is_ip_literal(const std::string& name) {
  // 16 bytes hold either an IPv4 or an IPv6 address; inet_pton returns 1 only for a well-formed
  // literal.
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

}  // namespace

TlsClientConfig::Credentials::~Credentials() {
  if (cred) gnutls_certificate_free_credentials(cred);
}

// Credentials are built once per trust setting and shared: loading the system
// store parses every trusted certificate.
std::shared_ptr<TlsClientConfig::Credentials> TlsClientConfig::shared_credentials(
    bool with_trust, const std::optional<std::string>& extra) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<Credentials>> cache;
  // The key is "N" when nothing is trusted, and otherwise "T" followed by the extra file's path
  // (for example, "T/etc/ca.pem"). Each distinct SSL_CERT_FILE value therefore gets its own
  // credentials.
  std::string key = with_trust ? "T" + extra.value_or("") : "N";
  std::lock_guard lk(mu);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  auto c = std::make_shared<Credentials>();
  // An allocation failure is returned but not cached, so the next call tries again. Its null cred
  // makes configure_session fail with GNUTLS_E_MEMORY_ERROR.
  if (int rv = gnutls_certificate_allocate_credentials(&c->cred); rv != 0) {
    log::get(kLogger)->error("failed to allocate TLS credentials: {}", gnutls_strerror(rv));
    c->cred = nullptr;
    return c;
  }
  if (with_trust) {
    // Load errors are only logged; the credentials are still cached and used.
    int n = gnutls_certificate_set_x509_system_trust(c->cred);
    if (n < 0) log::get(kLogger)->error("failed to load the system trust store: {}", gnutls_strerror(n));
    if (extra) {
      int m = gnutls_certificate_set_x509_trust_file(c->cred, extra->c_str(), GNUTLS_X509_FMT_PEM);
      if (m < 0) log::get(kLogger)->warn("failed to load certificates from '{}': {}", *extra, gnutls_strerror(m));
    }
  }
  cache.emplace(key, c);
  return c;
}

int TlsClientConfig::configure_session(gnutls_session_t session, const std::string& server_name) const {
  // The discarding key logger is set before any early return, so even a partly configured session
  // logs no secrets.
  gnutls_session_set_keylog_function(session, discard_keylog);
  if (!credentials()) return GNUTLS_E_MEMORY_ERROR;
  int rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials());
  if (rv != 0) return rv;
  if (!server_name.empty() && !is_ip_literal(server_name)) {  // no IP addresses in SNI
    rv = gnutls_server_name_set(session, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
    if (rv != 0) return rv;
  }
  if (!alpn_.empty()) {
    std::vector<gnutls_datum_t> protos;
    for (const auto& p : alpn_)
      protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
    // GNUTLS_ALPN_MANDATORY makes the handshake fail when no listed protocol is agreed.
    rv = gnutls_alpn_set_protocols(session, protos.data(), static_cast<unsigned>(protos.size()), GNUTLS_ALPN_MANDATORY);
    if (rv != 0) return rv;
  }
  // There are three modes. Hostname leniency installs the custom verifier. Full checking verifies
  // the chain and server name, or the chain alone when the name is empty. Allowing invalid
  // certificates installs no check at all.
  if (allow_invalid_hostnames_)
    gnutls_session_set_verify_function(session, verify_without_name);
  else if (!allow_invalid_certificates_)
    gnutls_session_set_verify_cert(session, server_name.empty() ? nullptr : server_name.c_str(), 0);
  return 0;
}

std::string TlsClientConfig::verification_failure(gnutls_session_t session) {
  unsigned status = gnutls_session_get_verify_cert_status(session);
  // A zero session status may mean no automatic check ran, as with the custom verifier, so the
  // peer is verified again without a name. A failing call yields no text.
  if (status == 0 && gnutls_certificate_verify_peers3(session, nullptr, &status) < 0) return {};
  if (status == 0) return {};
  gnutls_datum_t out{};
  // Falls back to a generic message when GnuTLS cannot print the status bits.
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) != 0) return "invalid certificate";
  std::string text(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  return text;
}

std::shared_ptr<const TlsClientConfig> tls_client_config(std::vector<std::string> alpn_protocols,
                                                         bool allow_invalid_certificates,
                                                         bool allow_invalid_hostnames) {
  auto cfg = std::shared_ptr<TlsClientConfig>(new TlsClientConfig());
  cfg->alpn_ = std::move(alpn_protocols);
  cfg->allow_invalid_certificates_ = allow_invalid_certificates;
  // Hostname leniency has no effect when nothing is checked, so it is cleared. For example,
  // passing true and true yields certificates allowed and hostnames false.
  cfg->allow_invalid_hostnames_ = allow_invalid_hostnames && !allow_invalid_certificates;
  if (!cfg->allow_invalid_certificates_) {
    // SSL_CERT_FILE is read only when certificates are checked, and an unset or empty variable
    // adds no file.
    if (const char* extra = std::getenv("SSL_CERT_FILE"); extra && *extra) cfg->extra_ca_file_ = extra;
  }
  // Trust is loaded only when certificates are checked; otherwise the shared "N" credentials carry
  // none.
  cfg->cred_ = TlsClientConfig::shared_credentials(!cfg->allow_invalid_certificates_, cfg->extra_ca_file_);
  return cfg;
}

}  // namespace velk::transport
