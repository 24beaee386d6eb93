/*
 * Turns the error structs into readable texts; transport codes go through transport_code_name,
 * which the connection texts call and which the write, read and datagram texts reach by embedding
 * their connection's text.
 */
#include "transport/errors.hpp"

#include <fmt/format.h>
#include <gnutls/gnutls.h>

namespace velk::transport {

std::string transport_code_name(std::uint64_t code) {
  // Codes 0x100 to 0x1FF carry a TLS alert in their low byte: 0x128 yields error 40, followed by
  // the TLS library's name for it when it has one.
  if (code >= 0x100 && code <= 0x1FF) {
    const char* n = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(code - 0x100));
    return fmt::format("the cryptographic handshake failed: error {}{}", code - 0x100, n ? fmt::format(" ({})", n) : "");
  }
  switch (code) {
    case 0x0: return "the connection is being closed abruptly in the absence of any error";
    case 0x1: return "the endpoint encountered an internal error";
    case 0x2: return "the server refused to accept a new connection";
    case 0x3: return "received more data than permitted in advertised data limits";
    case 0x4: return "received a frame for a stream identifier that exceeded advertised the stream limit";
    case 0x5: return "received a frame for a stream that was not in a state that permitted that frame";
    case 0x6: return "received a STREAM frame or a RESET_STREAM frame containing a different final size";
    case 0x7: return "received a frame that was badly formatted";
    case 0x8: return "received transport parameters that were badly formatted";
    case 0x9: return "the number of connection IDs provided by the peer exceeds the advertised limit";
    case 0xA: return "detected an error with protocol compliance";
    case 0xB: return "received an invalid Retry Token in a client Initial";
    case 0xC: return "the application or application protocol caused the connection to be closed during the handshake";
    case 0xD: return "received more data in CRYPTO frames than can be buffered";
    case 0xE: return "key update error";
    case 0xF: return "the endpoint has reached the confidentiality or integrity limit for the AEAD algorithm";
    case 0x10: return "no viable network path exists";
    // Codes outside the listed ones print in hex, for example unknown error 0x11.
    default: return fmt::format("unknown error {:#x}", code);
  }
}

std::string ConnectionError::text() const {
  switch (kind) {
    case VersionMismatch: return "peer doesn't implement any supported version";
    case TransportError:
      // A non-empty reason is appended after the code's name; an empty one leaves the name alone.
      return reason.empty() ? transport_code_name(code) : fmt::format("{}: {}", transport_code_name(code), reason);
    case ConnectionClosed:
      return reason.empty() ? fmt::format("aborted by peer: {}", transport_code_name(code))
                            : fmt::format("aborted by peer: {}: {}", transport_code_name(code), reason);
    case ApplicationClosed:
      // Application codes are not transport codes, so they print as plain decimals rather than
      // through transport_code_name.
      return reason.empty() ? fmt::format("closed by peer: {}", code) : fmt::format("closed by peer: {} ({})", reason, code);
    case Reset: return "reset by peer";
    case TimedOut: return "timed out";
    case LocallyClosed: return "closed";
  }
  // Reached only for a kind value outside the enum; it reads the same as a local close.
  return "closed";
}

std::string WriteError::text() const {
  switch (kind) {
    case Stopped: return fmt::format("sending stopped by peer: error {}", code);
    // The connection's own text is nested, giving for example connection lost: timed out.
    case ConnectionLost: return fmt::format("connection lost: {}", connection.text());
    case ClosedStream: return "closed stream";
  }
  // An out-of-range kind yields an empty text, as in the two texts below.
  return {};
}

std::string ReadError::text() const {
  switch (kind) {
    case Reset: return fmt::format("stream reset by peer: error {}", code);
    case ConnectionLost: return fmt::format("connection lost: {}", connection.text());
    case ClosedStream: return "closed stream";
  }
  return {};
}

std::string SendDatagramError::text() const {
  switch (kind) {
    case UnsupportedByPeer: return "datagrams not supported by peer";
    case TooLarge: return "datagram too large";
    case ConnectionLost: return fmt::format("connection lost: {}", connection.text());
    case Empty: return "empty datagram";
  }
  return {};
}

}  // namespace velk::transport
