#include "protocol/token.hpp"
#include "room/backoff.hpp"
#include "room/downstream.hpp"
#include "room/errors.hpp"
#include "room/gateway.hpp"
#include "room/room.hpp"

#include <gtest/gtest.h>

using namespace velk;
using namespace velk::room;
using namespace std::chrono;

namespace {
double secs(nanoseconds d) { return duration<double>(d).count(); }
}  // namespace

TEST(TieredBackoff, SteadyFailuresClimbTheTiers) {
  const auto t0 = TieredBackoff::Clock::now();
  TieredBackoff b(t0);
  const double expected[] = {0, 0.1, 0.2, 0.2, 0.5, 1, 2, 2, 2};
  auto now = t0;
  for (double e : expected) {
    auto d = b.get_delay(now, 0.5f);  // jitter factor exactly 1
    EXPECT_NEAR(secs(d), e, 1e-9);
    now += d;  // the next attempt fails at once
  }
  // Jitter spans +-10 %.
  TieredBackoff j(t0);
  j.get_delay(t0, 0.0f);
  EXPECT_NEAR(secs(j.get_delay(t0, 0.0f)), 0.09, 1e-9);
  EXPECT_NEAR(secs(j.get_delay(t0, 0.999999f)), 0.22, 1e-6);
}

TEST(TieredBackoff, PausesLowerTheTier) {
  const auto t0 = TieredBackoff::Clock::now();
  TieredBackoff b(t0);
  auto now = t0;
  for (int i = 0; i < 8; ++i) now += b.get_delay(now, 0.5f);
  EXPECT_EQ(b.tier(), 6u);
  // 10 s after the previous scheduled start: two periods down from 6 (+1 capped).
  EXPECT_NEAR(secs(b.get_delay(now + seconds(10), 0.5f)), 0.5, 1e-9);
  EXPECT_EQ(b.tier(), 4u);
  // After a long pause: 0, then 0.1 s.
  TieredBackoff c(t0);
  for (int i = 0; i < 5; ++i) c.get_delay(t0, 0.5f);
  const auto later = t0 + hours(1);
  EXPECT_EQ(c.get_delay(later, 0.5f).count(), 0);
  EXPECT_NEAR(secs(c.get_delay(later, 0.5f)), 0.1, 1e-9);
}

TEST(ConnectRules, GiveUp) {
  struct Case {
    bool initial;
    std::uint64_t runs, hard;
    bool gives_up;
  } cases[] = {
      {true, 1, 0, false}, {true, 2, 0, false}, {true, 3, 0, true},  {true, 1, 1, true},
      {false, 50, 0, false}, {false, 3, 2, false}, {false, 3, 3, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(should_give_up(c.initial, ConnectFailure{"x", c.runs, c.hard}), c.gives_up)
        << c.initial << " " << c.runs << " " << c.hard;
}

TEST(ConnectRules, ContactSfu) {
  using protocol::Audience;
  protocol::Claims sfu;
  sfu.cid = "c";
  sfu.adr = "127.0.0.1:4433";
  sfu.aud = protocol::OneOrMany<Audience>::one(Audience::Sfu);
  EXPECT_TRUE(should_contact_sfu(0, sfu));
  EXPECT_TRUE(should_contact_sfu(5, sfu));  // not in the gateway audience: keeps trying
  auto both = sfu;
  both.aud = protocol::OneOrMany<Audience>{true, {Audience::Sfu, Audience::Gateway}};
  EXPECT_TRUE(should_contact_sfu(2, both));
  EXPECT_FALSE(should_contact_sfu(3, both));
  auto no_aud = sfu;
  no_aud.aud.reset();
  EXPECT_FALSE(should_contact_sfu(0, no_aud));
  auto no_cid = sfu;
  no_cid.cid.reset();
  EXPECT_FALSE(should_contact_sfu(0, no_cid));
  auto no_adr = sfu;
  no_adr.adr.reset();
  EXPECT_FALSE(should_contact_sfu(0, no_adr));
}

TEST(Errors, Texts) {
  EXPECT_EQ(ConnectionPoolError({ConnectionPoolError::OpenRoomRejected, "no"}).text(), "open room was rejected: no");
  EXPECT_EQ(ConnectionPoolError({ConnectionPoolError::Closed, {}}).text(), "connection pool is closed");
  EXPECT_EQ(RoomError({RoomError::Requested, {}}).text(), "room closed by user request");
  EXPECT_EQ(RoomError({RoomError::Abandoned, {}}).text(), "room has been abandoned");
  EXPECT_EQ(RoomError({RoomError::ConnectionLost, {}}).text(), "connection lost");
  EXPECT_EQ(RoomError({RoomError::Datagram, "x"}).text(), "invalid datagram (x)");
  EXPECT_EQ(GatewayError({GatewayError::Json, "bad"}).text(), "gateway returned invalid json; bad");
  EXPECT_FALSE(GatewayError({GatewayError::Connection, "t"}).is_hard());
  EXPECT_TRUE(GatewayError({GatewayError::Rejected, "t"}).is_hard());
  EXPECT_STREQ(room_status_name(RoomStatus::Joining), "joining");
  EXPECT_STREQ(room_status_name(RoomStatus::Joined), "joined");
  EXPECT_STREQ(room_status_name(RoomStatus::Closed), "closed");
}

TEST(Gateway, ParseResponse) {
  using nlohmann::json;
  EXPECT_EQ(parse_response(json::parse(R"({"result":{"token":"T","x":1},"id":9})")).value(), "T");
  auto rejected = parse_response(json::parse(R"({"error":{"message":"nope"},"result":{"token":"T"}})"));
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(rejected.error().kind, GatewayError::Rejected);
  EXPECT_EQ(rejected.error().text(), "nope");
  for (const char* bad : {R"({"error":"x"})", R"({"error":{"code":1}})", R"({"result":{"token":1}})",
                          R"({"result":"T"})", "[1]", "\"T\""}) {
    auto r = parse_response(json::parse(bad));
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().text(), "response is not valid") << bad;
  }
  EXPECT_FALSE(valid_header_value("Bearer a\nb"));
  EXPECT_FALSE(valid_header_value("Bearer a\x7f"));
  EXPECT_TRUE(valid_header_value("Bearer a\tb \xc3\xa9"));
  auto red = redact_response(json::parse(R"({"result":{"token":"h.c.sig"}})"));
  EXPECT_EQ(red["result"]["token"], "h.c.<redacted>");
  EXPECT_EQ(Gateway("https://127.0.0.1:1/").request_token("a\nb").error().kind, GatewayError::InvalidAuthorizationValue);
  EXPECT_EQ(normalise_gateway_url("example.com").value(), "https://example.com");
  EXPECT_FALSE(normalise_gateway_url("bad host").ok());
}

TEST(Gateway, UrlsCarryNoSecretInClearText) {
  // Accepted: https anywhere, plain http to loopback only.
  for (const char* ok : {"https://h:9/p", "http://127.0.0.1:8/", "http://127.9.9.9/", "http://[::1]:8/",
                         "http://localhost:8/", "HTTPS://H/"}) {
    EXPECT_TRUE(normalise_gateway_url(ok).ok()) << ok;
  }
  const char* const cleartext = "the gateway must use https (plain http only to a loopback address)";
  const char* const credentials = "credentials in the URL are not accepted";
  const struct {
    const char* url;
    const char* error;
  } refused[] = {
      {"http://example.com/", cleartext},     {"http://10.0.0.1/", cleartext},
      {"http://128.0.0.1/", cleartext},       {"http://localhost.example.com/", cleartext},
      {"wss://h:9/p", cleartext},             {"ftp://127.0.0.1/", cleartext},
      {"https://user:s3cret@h/", credentials}, {"https://s3cret@h/", credentials},
      {"https://:s3cret@h/", credentials},     {"http://u:s3cret@127.0.0.1/", credentials},
  };
  for (const auto& c : refused) {
    auto r = normalise_gateway_url(c.url);
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.error(), c.error) << c.url;
  }
}

TEST(Positions, NormaliseRecordAndRoute) {
  using protocol::Channel;
  using protocol::Position;
  auto pos = [](unsigned ch, float x) { return Position::create(Channel::unchecked(ch), x, 0, 0).value(); };
  std::vector<Position> hello{pos(3, 1), pos(1, 1), pos(1, 2)};
  normalise_positions(hello);
  ASSERT_EQ(hello.size(), 2u);
  EXPECT_EQ(hello[0].channel, Channel::unchecked(1));

  protocol::PositionList sent;
  sent.push_back(Position::origin(Channel::unchecked(3)));
  sent.push_back(pos(5, 4));
  record_positions(hello, sent);
  ASSERT_EQ(hello.size(), 2u);
  EXPECT_EQ(hello[1], pos(5, 4));

  protocol::PositionList sender;
  sender.push_back(pos(1, 2));   // 1 unit from own (1 at x=1)
  sender.push_back(pos(7, 10));  // far from the origin of 7
  EXPECT_EQ(receive_mask(hello, sender).bits, std::uint64_t{1} << 1);
  protocol::PositionList far;
  far.push_back(pos(7, 10));
  far.push_back(pos(9, 10));
  EXPECT_EQ(receive_mask(hello, far).bits, (std::uint64_t{1} << 7) | (std::uint64_t{1} << 9));
}
