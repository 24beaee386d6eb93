// The room's datagram path without a network: the session's prefix (for a
// session whose CONNECT did not go out on stream 0), stamping, and reading
// what arrives.
#include "room/datagram_filter.hpp"
#include "transport/webtransport.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velk::room {
namespace {

using Bytes = std::vector<std::uint8_t>;
using protocol::ByteView;

// An audio datagram from peer 0 without positions, behind the application's placeholder prefix 0x00.
const Bytes kAudio{0x00, 0x01, 0x00, 0x90, 0x83, 0x01, 0xCE, 0, 0, 0, 1, 0x02, 0xCE, 0, 0, 0, 2, 0x04, 0xC4, 0x01, 0x7F};

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes body_of(const Bytes& app) { return Bytes(app.begin() + 1, app.end()); }

Result<transport::Bytes, DatagramError> seal(const Bytes& app, transport::SessionId session,
                                             std::optional<protocol::PeerId> own) {
  auto read = OutgoingDatagram::read(ByteView(app));
  EXPECT_TRUE(read);
  return seal_datagram(*read, session, own, nullptr);
}

TEST(SessionId, ConnectStreamOtherThanZero) {
  // The third bidirectional stream the client opened: stream 8, quarter id 2.
  const transport::SessionId session{8};
  EXPECT_EQ(session.quarter_id(), 2u);
  EXPECT_EQ(transport::bidi_stream_header(session), (Bytes{0x40, 0x41, 0x08}));
  EXPECT_EQ(transport::uni_stream_header(session), (Bytes{0x40, 0x54, 0x08}));

  auto wire = seal(kAudio, session, std::nullopt);
  ASSERT_TRUE(wire);
  EXPECT_EQ(wire.value().to_vector(), concat({0x02}, body_of(kAudio)));

  // Only the session's own prefix is taken, in whatever length the peer wrote it.
  for (const Bytes& prefix : {Bytes{0x02}, Bytes{0x40, 0x02}, Bytes{0x80, 0, 0, 0x02}}) {
    auto in = open_datagram(transport::Bytes(concat(prefix, body_of(kAudio))), session, nullptr);
    ASSERT_TRUE(in);
    EXPECT_EQ(in.value().datagram.header.type, protocol::DatagramType::Audio);
  }
  for (const Bytes& foreign : {concat({0x00}, body_of(kAudio)), concat({0x08}, body_of(kAudio)), Bytes{0x40}}) {
    auto in = open_datagram(transport::Bytes(foreign), session, nullptr);
    ASSERT_FALSE(in);
    EXPECT_EQ(in.error().reason, "its prefix is cut off or names another session");
  }
}

TEST(DatagramFilter, StampingAndThePlaceholderPrefix) {
  const transport::SessionId zero{0};
  const Bytes stamped = concat({0x00, 0x01, 0xCE, 0x00, 0x01, 0x11, 0x70, 0x90}, Bytes(kAudio.begin() + 4, kAudio.end()));
  Bytes own_header = stamped;
  const Bytes media{0x00, 0x00, 0x00, 0x90};
  const Bytes socket{0x00, 0x02, 0x01, 0x00, 0x00, 'h', 'i'};
  struct Case {
    const char* name;
    Bytes app;
    std::optional<protocol::PeerId> own;
    Bytes wire;
  };
  const Case cases[] = {
      {"peer 0 is stamped", kAudio, 70000, stamped},
      {"the placeholder prefix is replaced, whatever its length", concat({0x40, 0x00}, body_of(kAudio)), 70000, stamped},
      {"already the own peer id", own_header, 70000, own_header},
      {"before the join: never stamped", kAudio, std::nullopt, kAudio},
      {"media header", media, 9, Bytes{0x00, 0x00, 0x09, 0x90}},
      {"socket datagram: not a media header", socket, 9, socket},
      {"unreadable header: sent as it is", Bytes{0x00, 0xC1, 0xC1}, 9, Bytes{0x00, 0xC1, 0xC1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wire = seal(c.app, zero, c.own);
    ASSERT_TRUE(wire);
    EXPECT_EQ(wire.value().to_vector(), c.wire);
  }

  auto foreign = seal(concat({0x00, 0x01, 0x05}, Bytes(kAudio.begin() + 3, kAudio.end())), zero, 70000);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().kind, DatagramError::ForeignSender);
  EXPECT_EQ(foreign.error().text, "datagram claims sender 5, but own peer id is 70000");

  // Shorter than its prefix: nothing to send (the room counts it), or an error with a cipher.
  EXPECT_FALSE(OutgoingDatagram::read(ByteView(Bytes{0x40})));
  EXPECT_FALSE(OutgoingDatagram::read(ByteView(Bytes{})));
  EXPECT_FALSE(refuse_unreadable(nullptr));
}

TEST(DatagramFilter, ReceivedDatagramsAreReadOnceAndHandedUpWhole) {
  const transport::SessionId zero{0};
  const transport::Bytes wire{Bytes(kAudio)};
  auto in = open_datagram(wire, zero, nullptr);
  ASSERT_TRUE(in);
  EXPECT_TRUE(in.value().bytes.shares_buffer_with(wire));  // prefix included, not copied
  EXPECT_EQ(in.value().datagram.audio.sequence_number, 1u);
  EXPECT_EQ(in.value().datagram.audio.payload.data(), wire.data() + kAudio.size() - 1);  // a view into what arrived
  auto bad = open_datagram(transport::Bytes(Bytes{0x00, 0xC1, 0xC1, 0xC1}), zero, nullptr);
  ASSERT_FALSE(bad);
}

}  // namespace
}  // namespace velk::room
