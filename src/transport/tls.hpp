// TLS client configuration (GnuTLS) shared by the QUIC connections and the
// gateway's HTTP client.
//
// Trust: the operating system's trust store, plus the PEM certificates of the
// file named by SSL_CERT_FILE when that variable is set (read when a
// configuration is first built for that value).
// Verification: full chain and host name by default; with
// `allow_invalid_hostnames` a certificate that fails only because it names
// another host is accepted; with `allow_invalid_certificates` nothing is checked.
// TLS secrets are never logged: every session discards its key log.
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velk::transport {

class TlsClientConfig {
 public:
  TlsClientConfig(const TlsClientConfig&) = delete;
  TlsClientConfig& operator=(const TlsClientConfig&) = delete;

  const std::vector<std::string>& alpn() const { return alpn_; }
  bool allow_invalid_certificates() const { return allow_invalid_certificates_; }
  bool allow_invalid_hostnames() const { return allow_invalid_hostnames_; }
  // The extra CA file taken from SSL_CERT_FILE, if any (an HTTP client that
  // cannot take GnuTLS credentials adds it to its own trust list).
  const std::optional<std::string>& extra_ca_file() const { return extra_ca_file_; }
  gnutls_certificate_credentials_t credentials() const { return cred_ ? cred_->cred : nullptr; }

  // Configures a client session: credentials, SNI and the name checked,
  // ALPN, verification, and a key logger that discards everything.
  // Returns a GnuTLS error code (0 on success).
  int configure_session(gnutls_session_t session, const std::string& server_name) const;

  // Why the peer's certificate was refused, in words (after a failed handshake).
  static std::string verification_failure(gnutls_session_t session);

 private:
  friend std::shared_ptr<const TlsClientConfig> tls_client_config(std::vector<std::string>, bool, bool);
  TlsClientConfig() = default;
  std::vector<std::string> alpn_;
  bool allow_invalid_certificates_ = false;
  bool allow_invalid_hostnames_ = false;
  std::optional<std::string> extra_ca_file_;
  struct Credentials {
    gnutls_certificate_credentials_t cred = nullptr;
    ~Credentials();
  };
  static std::shared_ptr<Credentials> shared_credentials(bool with_trust, const std::optional<std::string>& extra);
  std::shared_ptr<Credentials> cred_;
};

// Builds a TLS client configuration; `allow_invalid_hostnames` is ignored
// when `allow_invalid_certificates` is set.
std::shared_ptr<const TlsClientConfig> tls_client_config(std::vector<std::string> alpn_protocols,
                                                         bool allow_invalid_certificates,
                                                         bool allow_invalid_hostnames);

}  // namespace velk::transport
