/*
 * Opens a client QUIC connection. quic_connect resolves the host, reorders the addresses so that
 * IPv4 and IPv6 alternate, and hands them to quic_connect_addresses. That function starts one
 * attempt coroutine per address, each one delayed by kAttemptStagger times its index. All attempts
 * share one Race object. The first attempt whose handshake succeeds stores its connection as the
 * winner. A failed attempt records its error and lowers the count of attempts still running.
 * Either event cancels the wake timer so that the waiter checks again. When the waiter leaves, by
 * result or by exception, a scope guard cancels every attempt. parse_url and build_path are
 * helpers for the URL and the request path.
 */
#include "transport/connect.hpp"

#include "util/log.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <fmt/format.h>
#include <gnutls/gnutls.h>

#include <algorithm>

namespace velk::transport {

namespace {
const char* kLogger = "transport";

std::string endpoint_text(const asio::ip::udp::endpoint& e) {
  if (e.address().is_v6()) return fmt::format("[{}]:{}", e.address().to_string(), e.port());
  return fmt::format("{}:{}", e.address().to_string(), e.port());
}
}  // namespace

// Unreachable ignores detail. Kinds not listed return detail unchanged.
std::string ConnectError::text() const {
  switch (kind) {
    case Unreachable: return "network unreachable";
    case TlsHandshake: return fmt::format("failed to secure connection because {}", detail);
    case InvalidPath: return fmt::format("'{}' can not be encoded as path", detail);
    default: return detail;
  }
}

std::optional<Url> parse_url(std::string_view text) {
  Url u;
  auto sep = text.find("://");
  // sep == 0 rejects an empty scheme, as in "://host".
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  u.scheme = std::string(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::size_t auth_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view tail = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);
  // The last '@' ends the user part, so a user part that itself holds '@' is still removed whole.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view port_text;
  // For a bracketed host, anything after ']' must be empty or start with ':'. "[::1]x" is
  // rejected. "[]" leaves the host empty, which is rejected below.
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port_text = after.substr(1);
    }
  } else {
    // The last colon splits host from port. "host:" leaves port_text empty, so the port stays
    // unset.
    auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      u.host = std::string(authority.substr(0, colon));
      port_text = authority.substr(colon + 1);
    } else {
      u.host = std::string(authority);
    }
  }
  if (u.host.empty()) return std::nullopt;
  // The range is checked after each digit, so an overlong number stops early. "65536" is rejected
  // and "0" is accepted.
  if (!port_text.empty()) {
    unsigned long p = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return std::nullopt;
      p = p * 10 + static_cast<unsigned>(c - '0');
      if (p > 65535) return std::nullopt;
    }
    u.port = static_cast<std::uint16_t>(p);
  }
  // With no tail, both path and query stay empty. With no '?', substr(0, npos) takes the whole
  // tail as the path.
  auto q = tail.find('?');
  u.path = std::string(tail.substr(0, q));
  if (q != std::string_view::npos) u.query = std::string(tail.substr(q + 1));
  return u;
}

// The priority string is initialised only to check that GnuTLS accepts it, and is released at
// once. A rejection becomes QuicCipherSuite. The config offers ALPN "h3" and allows 20
// unidirectional streams.
Result<ClientConfig, ConnectError> build_client_config(bool allow_invalid_certificates, bool allow_invalid_hostnames) {
  gnutls_priority_t prio = nullptr;
  if (int rv = gnutls_priority_init(&prio, kQuicTlsPriority, nullptr); rv != 0)
    return Err(ConnectError{ConnectError::QuicCipherSuite, gnutls_strerror(rv)});
  gnutls_priority_deinit(prio);
  ClientConfig cfg;
  cfg.tls = tls_client_config({"h3"}, allow_invalid_certificates, allow_invalid_hostnames);
  cfg.initial_max_streams_uni = 20;
  return cfg;
}

// Example: empty path, version "1.2", id "abc" and v1 give
// "/?api-version=v1&version=1.2&platform=x86_64-linux&uid=abc". Any '?' already in url.path cuts
// it there.
Result<std::string, ConnectError> build_path(const Url& url, std::string_view version, std::string_view unique_id,
                                             bool second_api_version) {
  std::string path = url.path.empty() ? "/" : url.path;
  if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
  std::string out = fmt::format("{}?api-version={}&version={}&platform=x86_64-linux&uid={}", path,
                                second_api_version ? "v2" : "v1", version, unique_id);
  // Control bytes other than tab, and DEL, are rejected anywhere in the result, including in
  // version or unique_id. The error still carries url.path.
  for (unsigned char c : out)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return Err(ConnectError{ConnectError::InvalidPath, url.path});
  return out;
}

// Even positions want IPv4 and odd ones IPv6. A misplaced entry is replaced by rotating the next
// address of the wanted family forward, which keeps the others in order. Example: [v6a, v6b, v4a,
// v6c] becomes [v4a, v6a, v6b, v6c]. At index 2 no IPv4 is left, so the loop stops.
void alternate_families(std::vector<asio::ip::udp::endpoint>& a) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    bool want_v4 = i % 2 == 0;
    if (a[i].address().is_v4() == want_v4) continue;
    std::size_t j = i + 1;
    while (j < a.size() && a[j].address().is_v4() != want_v4) ++j;
    if (j == a.size()) return;
    std::rotate(a.begin() + static_cast<long>(i), a.begin() + static_cast<long>(j), a.begin() + static_cast<long>(j) + 1);
  }
}

namespace {

// wake never expires by itself, because it is set to time_point::max. It serves only as a signal:
// cancel() completes the waiter's pending wait. remaining counts attempts that have not failed.
// cancels holds one signal per attempt, in spawn order.
struct Race {
  explicit Race(const asio::any_io_executor& ex) : wake(ex, asio::steady_timer::time_point::max()) {}
  std::size_t remaining = 0;
  std::shared_ptr<Connection> winner;
  std::optional<ConnectError> last_error;
  asio::steady_timer wake;
  std::vector<std::unique_ptr<asio::cancellation_signal>> cancels;
};

// TLS alerts become TlsHandshake and prefer the alert's reason text. Any other error becomes
// QuicConnection.
ConnectError map_connection_error(const ConnectionError& e) {
  if (e.is_tls_alert()) return {ConnectError::TlsHandshake, e.reason.empty() ? e.text() : e.reason};
  return {ConnectError::QuicConnection, e.text()};
}

// Attempt i sleeps i * kAttemptStagger before starting, so index 3 starts after 150 ms.
asio::awaitable<void> attempt(std::shared_ptr<Race> race, std::size_t index, std::string host,
                              asio::ip::udp::endpoint addr, std::string server_name, ConnectOptions options) {
  auto ex = co_await asio::this_coro::executor;
  // Each failure lowers remaining and wakes the waiter. The waiter returns an error only when
  // remaining reaches zero, so last_error is the error of the last attempt to fail.
  auto fail = [&](ConnectError e) {
    log::get(kLogger)->info("connecting to '{}' at {} failed; {}", host, endpoint_text(addr), e.text());
    race->last_error = std::move(e);
    --race->remaining;
    race->wake.cancel();
  };
  if (index > 0) {
    asio::steady_timer delay(ex, kAttemptStagger * static_cast<int>(index));
    co_await delay.async_wait(asio::use_awaitable);
  }
  // An attempt that wakes from its delay after another has won never opens a socket.
  if (race->winner) co_return;
  log::get(kLogger)->info("trying to establish connection to '{}' at {}", host, endpoint_text(addr));
  asio::ip::udp::socket sock(ex);
  std::error_code ec;
  sock.open(addr.address().is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
  // Binding to port 0 on the unspecified address of the matching family lets the OS choose the
  // local port.
  if (!ec) sock.bind(asio::ip::udp::endpoint(addr.address().is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), 0), ec);
  if (ec) co_return fail({ConnectError::Io, ec.message()});
  log::get(kLogger)->debug("created endpoint with local address {}", endpoint_text(sock.local_endpoint(ec)));
  // Hostname leniency is passed only when certificates are not already accepted as invalid.
  auto config = build_client_config(options.allow_invalid_certificates,
                                    options.allow_invalid_hostnames && !options.allow_invalid_certificates);
  if (!config) co_return fail(config.error());
  auto conn = Connection::create(std::move(sock), addr, server_name, *config);
  if (!conn) co_return fail({ConnectError::QuicConnect, conn.error().text()});
  auto hs = co_await (*conn)->handshake();
  if (race->winner) co_return;  // lost the race; dropping the handle closes it
  if (!hs) {
    (*conn)->close(0, "");
    co_return fail(map_connection_error(hs.error()));
  }
  log::get(kLogger)->info("established connection to '{}' at {}", host, endpoint_text(addr));
  // The winner is stored before the wake, so the waiter's loop sees it and exits.
  race->winner = *conn;
  race->wake.cancel();
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<Connection>, ConnectError>> quic_connect_addresses(
    std::string host, std::vector<asio::ip::udp::endpoint> addresses, std::string server_name, ConnectOptions options) {
  auto ex = co_await asio::this_coro::executor;
  if (addresses.empty()) co_return Err(ConnectError{ConnectError::Unreachable, {}});
  auto race = std::make_shared<Race>(ex);
  race->remaining = addresses.size();
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    // Each signal is created before its spawn and kept behind a unique_ptr. The slot refers to a
    // signal whose address does not move while the vector grows. The completion handler holds race
    // and discards any exception, including the one a cancelled attempt ends with.
    race->cancels.push_back(std::make_unique<asio::cancellation_signal>());
    asio::co_spawn(ex, attempt(race, i, host, addresses[i], server_name, options),
                   asio::bind_cancellation_slot(race->cancels.back()->slot(), [race](std::exception_ptr) {}));
  }
  // Whatever ends this wait (result or cancellation), pending attempts are cancelled.
  struct CancelAll {
    std::shared_ptr<Race> race;
    // Runs on every exit of the coroutine, including the throw below, so no attempt keeps running
    // after the waiter has gone.
    ~CancelAll() {
      for (auto& c : race->cancels) c->emit(asio::cancellation_type::all);
    }
  } cancel_all{race};
  // Every wake.cancel() completes the wait with operation_aborted, which redirect_error swallows.
  // The loop then checks winner and remaining again.
  while (!race->winner && race->remaining > 0) {
    std::error_code ec;
    co_await race->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // The waiter's own cancellation is separate from the timer's. If the caller cancelled, it
    // throws, and CancelAll stops the attempts.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) throw std::system_error(asio::error::operation_aborted);
  }
  if (race->winner) co_return race->winner;
  // last_error is normally set by the last failure. Unreachable is only a fallback.
  co_return Err(race->last_error.value_or(ConnectError{ConnectError::Unreachable, {}}));
}

asio::awaitable<Result<std::shared_ptr<Connection>, ConnectError>> quic_connect(std::string host, std::uint16_t port,
                                                                                 std::string server_name,
                                                                                 ConnectOptions options) {
  auto ex = co_await asio::this_coro::executor;
  log::get(kLogger)->info("trying to resolve '{}:{}'", host, port);
  asio::ip::udp::resolver resolver(ex);
  std::error_code ec;
  // The port goes to the resolver as a service string. Any resolver error is reported as
  // InvalidServerName.
  auto results = co_await resolver.async_resolve(host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Err(ConnectError{ConnectError::InvalidServerName, ec.message()});
  std::vector<asio::ip::udp::endpoint> addrs;
  for (const auto& r : results) addrs.push_back(r.endpoint());
  alternate_families(addrs);
  std::string list;
  // Joins the addresses as "a, b, c" for the log.
  for (const auto& a : addrs) list += (list.empty() ? "" : ", ") + a.address().to_string();
  log::get(kLogger)->info("resolved '{}' to {}", host, list);
  co_return co_await quic_connect_addresses(std::move(host), std::move(addrs), std::move(server_name), options);
}

}  // namespace velk::transport
