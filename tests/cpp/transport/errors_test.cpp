// The texts the connection's failures carry to the room and to Python.
#include "transport/errors.hpp"

#include <gtest/gtest.h>

namespace velk::transport {
namespace {

// Each case pairs a connection end with the text it must render. An application close puts a
// non-empty reason before the code in parentheses and gives only the bare code when the reason is
// empty. A transport code of 0x100 + 42 is shown as error 42 with a description.
TEST(ErrorTexts, ConnectionEnds) {
  struct Case {
    ConnectionError e;
    const char* text;
  };
  // The last case, a default-constructed error, must still render as plain "closed", so an unset
  // reason always yields some text.
  const Case cases[] = {
      {{ConnectionError::ApplicationClosed, 256, "webtransport session was closed"},
       "closed by peer: webtransport session was closed (256)"},
      {{ConnectionError::ApplicationClosed, 7, ""}, "closed by peer: 7"},
      {{ConnectionError::ConnectionClosed, 0xA, ""}, "aborted by peer: detected an error with protocol compliance"},
      {{ConnectionError::TransportError, 0x10, "port unreachable"}, "no viable network path exists: port unreachable"},
      {{ConnectionError::TransportError, 0x100 + 42, "certificate is not trusted"},
       "the cryptographic handshake failed: error 42 (Certificate is bad): certificate is not trusted"},
      {{ConnectionError::TransportError, 0x55, ""}, "unknown error 0x55"},
      {ConnectionError::timed_out(), "timed out"},
      {{ConnectionError::Reset, 0, ""}, "reset by peer"},
      {{ConnectionError::VersionMismatch, 0, ""}, "peer doesn't implement any supported version"},
      {{}, "closed"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.text(), c.text);
}

TEST(ErrorTexts, TlsAlertsAreTransportCodesInTheirRange) {
  // The alert range runs from 0x100 to 0x1FF inclusive and counts for both the TransportError and
  // ConnectionClosed kinds. 0x200 is past it, and an application close with a code inside the
  // range is still not an alert.
  EXPECT_TRUE((ConnectionError{ConnectionError::TransportError, 0x100, ""}).is_tls_alert());
  EXPECT_TRUE((ConnectionError{ConnectionError::ConnectionClosed, 0x1FF, ""}).is_tls_alert());
  EXPECT_FALSE((ConnectionError{ConnectionError::ConnectionClosed, 0x200, ""}).is_tls_alert());
  EXPECT_FALSE((ConnectionError{ConnectionError::ApplicationClosed, 0x150, ""}).is_tls_alert());
}

TEST(ErrorTexts, StreamAndDatagramFailuresNameTheConnection) {
  const ConnectionError lost = ConnectionError::timed_out();
  EXPECT_EQ((WriteError{WriteError::Stopped, 9}).text(), "sending stopped by peer: error 9");
  // A ConnectionLost error carries the ConnectionError that ended the connection and appends that
  // error's own text after "connection lost: ". The datagram case at the end does the same.
  EXPECT_EQ((WriteError{WriteError::ConnectionLost, 0, lost}).text(), "connection lost: timed out");
  EXPECT_EQ((ReadError{ReadError::Reset, 3}).text(), "stream reset by peer: error 3");
  EXPECT_EQ((ReadError{ReadError::ClosedStream}).text(), "closed stream");
  EXPECT_EQ((SendDatagramError{SendDatagramError::TooLarge}).text(), "datagram too large");
  EXPECT_EQ((SendDatagramError{SendDatagramError::ConnectionLost, lost}).text(), "connection lost: timed out");
}

}  // namespace
}  // namespace velk::transport
