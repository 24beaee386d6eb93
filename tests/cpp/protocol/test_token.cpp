// Access keys, tokens, claims checks, base64 and durations.
#include "protocol/base64.hpp"
#include "protocol/duration.hpp"
#include "protocol/token.hpp"
#include "protocol/uri.hpp"

#include <algorithm>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk::protocol {
namespace {

// The JSON reader's own description inside "token contains invalid json (...)"
// differs between nlohmann/json releases; the prefix and the position must match.
bool same_error_text(const std::string& got, const std::string& expected) {
  const std::string prefix = "token contains invalid json (";
  if (expected.rfind(prefix, 0) != 0) return got == expected;
  // Takes everything from the last " at line " onward, so only the line, the column and the
  // closing parenthesis are compared.
  auto at = [](const std::string& s) { return s.substr(s.rfind(" at line ")); };
  // The && order checks that got contains the marker before at(got) runs, so the substr inside at
  // never sees npos for got.
  return got.rfind(prefix, 0) == 0 && got.rfind(" at line ") != std::string::npos && at(got) == at(expected);
}

// Copies each char into a byte, so embedded NULs and high bytes such as 0xff survive; text() is
// the reverse.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }
// Produces the unpadded URL-safe form, the same form the token segments use, as the RFC vectors
// below show.
std::string b64url(std::string_view s) { return base64::encode_url_safe(s); }

// A fixed key: bytes 1..31 are 0x01..0x1F. Its key id, public key and a token
// signed from its seed were computed with an independent Ed25519 library.
constexpr const char* kKey = "AQECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9c";
// Key id derived from kKey; parse must reproduce it exactly.
constexpr const char* kKeyId = "AeOybGAz08Hw";
constexpr const char* kPublicKey = "0E8ADa08-FjT08hcFCWxo8XE9qOZE2U7kXKDmSQO9oA";
// exp is 2000000000, well after the fixture's now of 1700000000, so this payload verifies in every
// mode.
constexpr const char* kPayload = R"({"uid":"alice","rid":"room1","exp":2000000000})";
// Header, payload and signature are joined by dots; the signature segment is 86 URL-safe symbols,
// which is 64 bytes without padding.
constexpr const char* kIndependentToken =
    "eyJhbGciOiJFZERTQSIsImtpZCI6IkFlT3liR0F6MDhIdyJ9."
    "eyJ1aWQiOiJhbGljZSIsInJpZCI6InJvb20xIiwiZXhwIjoyMDAwMDAwMDAwfQ."
    "0oXndNQZ1uj2JWEUlZ_rdG4WVdnbKzaSMmIhuaK2IKsubDbGFocRCSHuLwY6Nn2oUZ3f37-R-6rsM6G7AA7xAg";

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions
// returning void.
AccessKey fixed_key() {
  auto k = AccessKey::parse(kKey);
  EXPECT_TRUE(k.ok());
  return *k;
}

// Dereferences the result of from_unix, so callers must pass seconds within
// UtcTime::kMinSeconds..kMaxSeconds, the range the duration test below shows to be accepted.
UtcTime at(std::int64_t secs, std::uint32_t nanos = 0) { return *UtcTime::from_unix(secs, nanos); }

// ---- base64 -----------------------------------------------------------------------------

TEST(Base64, Rfc4648Vectors) {
  // Each vector gives the plain bytes, the padded standard text and the unpadded URL-safe text.
  struct Case {
    const char* plain;
    const char* standard;
    const char* url_safe;
  };
  // The last two inputs yield symbols 62 and 63, which show the alphabet difference: "+/" in
  // standard text becomes "-_" in URL-safe text.
  const Case cases[] = {{"", "", ""},           {"f", "Zg==", "Zg"},         {"fo", "Zm8=", "Zm8"},
                        {"foo", "Zm9v", "Zm9v"}, {"foob", "Zm9vYg==", "Zm9vYg"}, {"fooba", "Zm9vYmE=", "Zm9vYmE"},
                        {"foobar", "Zm9vYmFy", "Zm9vYmFy"}, {"\xfb\xff", "+/8=", "-_8"}, {"\xfb\xef\xbe", "++++", "----"}};
  // Every vector is checked four ways: both encoders, then both decoders back to the same bytes.
  for (const auto& c : cases) {
    auto plain = bytes(c.plain);
    EXPECT_EQ(base64::encode_standard(plain), c.standard);
    EXPECT_EQ(base64::encode_url_safe(plain), c.url_safe);
    auto s = base64::decode_standard(c.standard);
    // ASSERT stops the case before *s is dereferenced on a failed decode; the streamed text names
    // the input and the decoder's message.
    ASSERT_TRUE(s.ok()) << c.standard << ": " << s.error().message();
    EXPECT_EQ(*s, plain);
    auto u = base64::decode_url_safe(c.url_safe);
    ASSERT_TRUE(u.ok()) << c.url_safe << ": " << u.error().message();
    EXPECT_EQ(*u, plain);
  }
}

// Error texts give the byte value of the offending symbol in decimal and its zero-based offset.
// "Invalid last symbol" means a final symbol whose unused low bits are not zero: "Zh==" carries
// the same byte as the canonical "Zg==" but is refused.
TEST(Base64, DecodeErrorsAndTheirTexts) {
  using base64::Alphabet;
  using base64::Padding;
  struct Case {
    const char* input;
    bool standard;
    const char* message;
  };
  // The standard decoder demands full padding. A '=' anywhere other than in a complete trailing
  // pad is reported as an invalid symbol at its offset, as in "Zg==x" and "Zm=9". Lengths that
  // leave a single trailing symbol (1 and 5) can hold no byte and fail on length. The URL-safe
  // decoder refuses trailing padding, and also refuses '+' and '/'.
  const Case cases[] = {
      // standard alphabet, canonical padding required
      {"Zg", true, "Invalid padding"},
      {"Zg=", true, "Invalid padding"},
      {"Zm9vYg=", true, "Invalid padding"},
      {"Z", true, "Invalid input length: 1"},
      {"Zm9vY", true, "Invalid input length: 5"},
      {"Zm9vY=", true, "Invalid symbol 61, offset 5."},
      {"Zh==", true, "Invalid last symbol 104, offset 1."},
      {"Zm9=", true, "Invalid last symbol 57, offset 2."},
      {"Zm9v\n", true, "Invalid symbol 10, offset 4."},
      {"Zm-v", true, "Invalid symbol 45, offset 2."},
      {"Zm_v", true, "Invalid symbol 95, offset 2."},
      {"Z===", true, "Invalid symbol 61, offset 1."},
      {"=Zm9", true, "Invalid symbol 61, offset 0."},
      {"Zm==Zm9v", true, "Invalid symbol 61, offset 2."},
      {"Zg==x", true, "Invalid symbol 61, offset 2."},
      {"Zm=9", true, "Invalid symbol 61, offset 2."},
      {"Zm9vZ=g=", true, "Invalid symbol 61, offset 5."},
      {"Zm9v====", true, "Invalid symbol 61, offset 4."},
      {"Zm9v Zm9v", true, "Invalid symbol 32, offset 4."},
      {"\xc3\xa9Zm", true, "Invalid symbol 195, offset 0."},
      // URL-safe alphabet, padding rejected
      {"Zg==", false, "Invalid padding"},
      {"Zg=", false, "Invalid padding"},
      {"Z=", false, "Invalid symbol 61, offset 1."},
      {"Zm+v", false, "Invalid symbol 43, offset 2."},
      {"Zm/v", false, "Invalid symbol 47, offset 2."},
      {"Zh", false, "Invalid last symbol 104, offset 1."},
      {"Zm9vYmF", false, "Invalid last symbol 70, offset 6."},
      {"Zm9vY", false, "Invalid input length: 5"},
      {"a.b", false, "Invalid symbol 46, offset 1."},
  };
  for (const auto& c : cases) {
    // Picks the decoder by the case flag; every input here must fail with exactly the listed
    // message.
    auto r = c.standard ? base64::decode_standard(c.input) : base64::decode_url_safe(c.input);
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.error().message(), c.message) << c.input;
  }
}

// Covers lengths 0 through 69 in both alphabets, with and without padding, so every remainder of
// the length mod 3 is hit many times.
TEST(Base64, RoundTripsEveryLength) {
  std::vector<std::uint8_t> data;
  for (int n = 0; n < 70; ++n) {
    for (auto alphabet : {base64::Alphabet::Standard, base64::Alphabet::UrlSafe}) {
      for (bool pad : {true, false}) {
        auto enc = base64::encode(data, alphabet, pad);
        // Padded output is decoded with Padding::Canonical and unpadded output with Padding::None;
        // a mismatched pairing would fail, as the error test shows.
        auto dec = base64::decode(enc, alphabet, pad ? base64::Padding::Canonical : base64::Padding::None);
        ASSERT_TRUE(dec.ok()) << enc;
        EXPECT_EQ(*dec, data);
      }
    }
    // The byte is appended after encoding, so the first pass covers empty input. Values wrap in
    // uint8, e.g. n = 7 gives 270, stored as 14.
    data.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

// ---- durations --------------------------------------------------------------------------

TEST(Duration, Iso8601Text) {
  // Zero prints as "P0D". Anything else prints as total seconds with an optional fraction stripped
  // of trailing zeros (PT1.12S) and a leading '-' when negative. Days are never split out: 3 days
  // print as PT259200S.
  struct Case {
    Duration d;
    const char* text;
  };
  // The INT64_MIN cases show that the magnitude is printed without overflowing.
  // from_parts(INT64_MIN, 1) is one nanosecond above INT64_MIN seconds, so it prints as
  // 9223372036854775807.999999999 with a minus sign.
  const Case cases[] = {
      {Duration(), "P0D"},
      {Duration::seconds(0), "P0D"},
      {Duration::from_parts(90, 500000000), "PT90.5S"},
      {Duration::seconds(5), "PT5S"},
      {Duration::seconds(-5), "-PT5S"},
      {Duration::from_parts(0, 1), "PT0.000000001S"},
      {Duration::from_parts(0, -500000000), "-PT0.5S"},
      {Duration::from_parts(-1, -250000000), "-PT1.25S"},
      {Duration::from_parts(1, 120000000), "PT1.12S"},
      {Duration::milliseconds(-1500), "-PT1.5S"},
      {Duration::seconds(86400 * 3), "PT259200S"},
      {Duration::seconds(INT64_MIN), "-PT9223372036854775808S"},
      {Duration::from_parts(INT64_MIN, 1), "-PT9223372036854775807.999999999S"},
  };
  // Only the text form is checked here; construction and normalisation are covered by the next
  // test.
  for (const auto& c : cases) EXPECT_EQ(c.d.to_string(), c.text);
}

TEST(Duration, ArithmeticNormalises) {
  // Excess nanoseconds carry into seconds: 1 s plus 1.5e9 ns equals 2.5 s.
  EXPECT_EQ(Duration::from_parts(1, 1500000000), Duration::from_parts(2, 500000000));
  // Negative nanoseconds borrow a second, so the stored nanos stay in 0..999999999: -1 ns is
  // stored as -1 s plus 999999999 ns.
  EXPECT_EQ(Duration::from_parts(0, -1).secs(), -1);
  EXPECT_EQ(Duration::from_parts(0, -1).nanos(), 999999999);
  // Subtracting two UtcTime values gives a Duration: 10.25 s minus 12 s is -1.75 s, which is
  // from_parts(-1, -750000000).
  EXPECT_EQ(at(10, 250000000) - at(12), Duration::from_parts(-1, -750000000));
  EXPECT_LT(Duration::from_parts(0, -1), Duration());
  // from_unix returns an empty result just outside the range; the bounds themselves are inclusive,
  // as the kMinSeconds case shows.
  EXPECT_FALSE(UtcTime::from_unix(UtcTime::kMaxSeconds + 1));
  EXPECT_FALSE(UtcTime::from_unix(UtcTime::kMinSeconds - 1));
  EXPECT_TRUE(UtcTime::from_unix(UtcTime::kMinSeconds));
}

// ---- access keys ------------------------------------------------------------------------------

TEST(AccessKey, Crc8CheckValue) { EXPECT_EQ(crc8_nrsc5(bytes("123456789")), 0xF7); }

// Key id, algorithm and public key must all match the values precomputed from the same key text.
TEST(AccessKey, FixedKeyMatchesIndependentDerivation) {
  auto key = fixed_key();
  EXPECT_EQ(key.key_id, kKeyId);
  ASSERT_NE(key.signing_key.ed25519_key(), nullptr);
  EXPECT_EQ(key.signing_key.algorithm, Algorithm::EdDSA);
  EXPECT_EQ(base64::encode_url_safe(key.signing_key.ed25519_key()->public_key), kPublicKey);
  // The seed is bytes 1..32 of the key, checksum included.
  auto raw = *base64::decode_standard(kKey);
  // raw holds 33 bytes, and std::equal reads the 32 bytes after the leading version byte from the
  // seed, so the trailing checksum byte is part of the seed.
  EXPECT_TRUE(std::equal(raw.begin() + 1, raw.end(), key.signing_key.ed25519_key()->seed.begin()));
}

// Eight fresh keys are each round-tripped through parse; one failure stops the test with the
// offending text.
TEST(AccessKey, CreatedKeysParse) {
  for (int i = 0; i < 8; ++i) {
    std::string text = AccessKey::create();
    // 44 symbols of padded standard base64, i.e. 33 bytes.
    ASSERT_EQ(text.size(), 44u);
    auto key = AccessKey::parse(text);
    ASSERT_TRUE(key.ok()) << text << ": " << key.error().message();
    ASSERT_EQ(key->key_id.size(), 12u);
    // The 12-symbol id decodes to 9 bytes whose first byte is 1. A byte 1 has six leading zero
    // bits, so the id text always begins with 'A'.
    auto id = *base64::decode_standard(key->key_id);
    ASSERT_EQ(id.size(), 9u);
    EXPECT_EQ(id[0], 1);
    EXPECT_EQ(key->key_id[0], 'A');
  }
  // Two successive creations must differ, so a key is not a constant.
  EXPECT_NE(AccessKey::create(), AccessKey::create());
}

// With fix_crc set, byte 32 is recomputed as the CRC-8 of bytes 1..31 (31 bytes), so an edit to
// any other byte is caught by its own check rather than by the checksum. Inputs shorter than 33
// bytes are encoded unchanged.
std::string key_text(std::vector<std::uint8_t> raw, bool fix_crc) {
  if (fix_crc && raw.size() >= 33) raw[32] = crc8_nrsc5(std::span<const std::uint8_t>(raw).subspan(1, 31));
  return base64::encode_standard(raw);
}

TEST(AccessKey, ParseFailures) {
  auto good = *base64::decode_standard(kKey);
  // Applies an edit to a copy of the good bytes, leaving good untouched for the next case.
  auto with = [&](auto edit) {
    auto raw = good;
    edit(raw);
    return raw;
  };
  // Wrong length, wrong version byte and checksum mismatch all give this one text, which names a
  // token even though a key is being parsed.
  const std::string malformed = "token is not formatted correctly";
  struct Case {
    std::string text;
    std::string message;
  };
  // Versions 0 and 2 are refused even with a matching checksum, so only a leading byte of 1 is
  // accepted. Flipping a seed bit without recomputing the checksum is refused. Base64 faults are
  // reported with the standard decoder's message in parentheses, e.g. dropping the final '=' gives
  // "Invalid padding".
  const Case cases[] = {
      {key_text(with([](auto& r) { r[32] ^= 1; }), false), malformed},
      {key_text(with([](auto& r) { r[0] = 0; }), true), malformed},
      {key_text(with([](auto& r) { r[0] = 2; }), true), malformed},
      {key_text(with([](auto& r) { r[5] ^= 0x40; }), false), malformed},
      {key_text(with([](auto& r) { r.pop_back(); }), false), malformed},       // 32 bytes
      {key_text(with([](auto& r) { r.push_back(0); }), false), malformed},     // 34 bytes
      {"", malformed},
      {std::string(kKey).substr(0, 40), malformed},
      {std::string(kKey).replace(10, 1, "-"), "token contains invalid base64 encoding (Invalid symbol 45, offset 10.)"},
      {std::string(kKey).replace(43, 1, "_"), "token contains invalid base64 encoding (Invalid symbol 95, offset 43.)"},
      {std::string(kKey).substr(0, 43), "token contains invalid base64 encoding (Invalid padding)"},
      {std::string(kKey) + "\n", "token contains invalid base64 encoding (Invalid symbol 10, offset 44.)"},
      {" " + std::string(kKey), "token contains invalid base64 encoding (Invalid symbol 32, offset 0.)"},
  };
  for (const auto& c : cases) {
    auto r = AccessKey::parse(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

// Tries all 256 values of the checksum byte; exactly one parses, so the checksum fully determines
// which key texts are accepted.
TEST(AccessKey, KeysDifferingOnlyInChecksumCannotBothParse) {
  auto raw = *base64::decode_standard(kKey);
  int parsed = 0;
  for (int v = 0; v < 256; ++v) {
    raw[32] = static_cast<std::uint8_t>(v);
    parsed += AccessKey::parse(base64::encode_standard(raw)).ok();
  }
  EXPECT_EQ(parsed, 1);
}

// ---- signing ----------------------------------------------------------------------------------

TEST(Token, SignProducesTheIndependentToken) {
  // Ed25519 signing is deterministic, so signing the same payload with the same key must reproduce
  // the independent token byte for byte.
  auto key = fixed_key();
  std::string token = Token::sign(key.key_id, key.signing_key, kPayload);
  EXPECT_EQ(token, kIndependentToken);
  EXPECT_EQ(std::count(token.begin(), token.end(), '.'), 2);
  auto sig = token.substr(token.rfind('.') + 1);
  // 86 unpadded URL-safe symbols carry the 64-byte Ed25519 signature.
  EXPECT_EQ(sig.size(), 86u);
  // The header is compact JSON with alg before kid and no whitespace; any change in member order
  // or spacing changes the signed bytes.
  EXPECT_EQ(text(*base64::decode_url_safe(token.substr(0, token.find('.')))),
            R"({"alg":"EdDSA","kid":"AeOybGAz08Hw"})");
}

TEST(Token, SignHeaderForms) {
  auto key = fixed_key();
  // Decodes the first segment, the header, back to its JSON text.
  auto header_of = [](const std::string& t) { return text(*base64::decode_url_safe(t.substr(0, t.find('.')))); };
  // With no kid the header carries only alg.
  std::string no_kid = Token::sign(std::nullopt, key.signing_key, "x");
  EXPECT_EQ(header_of(no_kid), R"({"alg":"EdDSA"})");
  // SigningKey::none() writes alg "none" and an empty signature, so the token ends with its second
  // dot.
  std::string unsigned_token = Token::sign("k", SigningKey::none(), "x");
  EXPECT_EQ(header_of(unsigned_token), R"({"alg":"none","kid":"k"})");
  EXPECT_EQ(unsigned_token.back(), '.');
  EXPECT_EQ(std::count(unsigned_token.begin(), unsigned_token.end(), '.'), 2);
  std::string escaped = Token::sign(std::string_view("a\"b\\c\n\x01\x7f\xc3\xa9", 10), SigningKey::none(), "");
  EXPECT_EQ(header_of(escaped), "{\"alg\":\"none\",\"kid\":\"a\\\"b\\\\c\\n\\u0001\x7f\xc3\xa9\"}");
  // The payload is used verbatim, JSON or not.
  std::string raw = Token::sign(key.key_id, key.signing_key, std::string_view("not json\0\xff", 10));
  // The payload is whatever lies between the first and the last dot.
  auto first = raw.find('.'), last = raw.rfind('.');
  EXPECT_EQ(text(*base64::decode_url_safe(raw.substr(first + 1, last - first - 1))),
            std::string("not json\0\xff", 10));
}

// Instants a signed token may carry: whole seconds from 0 to the end of year 9999.
TEST(Token, SignedInstantsMustBeInRange) {
  // check_token_times looks only at top-level exp, nbf and tsp. A member that is present and not
  // null must be an integer from 0 to 253402300799. Other claims, nested members, arrays and
  // non-JSON text pass untouched, leaving those to the later parse.
  struct Case {
    const char* payload;
    const char* error;  // nullptr: accepted
  };
  // The message echoes the value as JSON text, so 1e300 shows as 1e+300, a string keeps its quotes
  // and an array keeps its brackets. Both 64-bit extremes and values above INT64_MAX are reported
  // rather than overflowing.
  const Case cases[] = {
      {R"({"uid":"u","rid":"r","exp":0,"nbf":0,"tsp":0})", nullptr},
      {R"({"uid":"u","rid":"r","exp":253402300799,"nbf":253402300799,"tsp":253402300799})", nullptr},
      {R"({"uid":"u","rid":"r","exp":null,"nbf":null})", nullptr},
      {R"({"uid":"u","rid":"r","iat":-5,"x":{"exp":1e300}})", nullptr},  // other claims and nested members
      {"not json at all", nullptr},
      {R"([1e300])", nullptr},
      {R"({"exp":253402300800})", "`exp` must be a whole number of seconds from 0 to 253402300799 "
                                  "(9999-12-31T23:59:59Z), not 253402300800"},
      {R"({"exp":9223372036854775807})", "`exp` must be a whole number of seconds from 0 to 253402300799 "
                                         "(9999-12-31T23:59:59Z), not 9223372036854775807"},
      {R"({"exp":18446744073709551615})", "`exp` must be a whole number of seconds from 0 to 253402300799 "
                                          "(9999-12-31T23:59:59Z), not 18446744073709551615"},
      {R"({"exp":-9223372036854775808})", "`exp` must be a whole number of seconds from 0 to 253402300799 "
                                          "(9999-12-31T23:59:59Z), not -9223372036854775808"},
      {R"({"exp":-1})", "`exp` must be a whole number of seconds from 0 to 253402300799 (9999-12-31T23:59:59Z), not -1"},
      {R"({"exp":1e300})", "`exp` must be a whole number of seconds from 0 to 253402300799 "
                           "(9999-12-31T23:59:59Z), not 1e+300"},
      {R"({"exp":1700000000.0})", "`exp` must be a whole number of seconds from 0 to 253402300799 "
                                  "(9999-12-31T23:59:59Z), not 1700000000.0"},
      {R"({"exp":"1700000000"})", "`exp` must be a whole number of seconds from 0 to 253402300799 "
                                  "(9999-12-31T23:59:59Z), not \"1700000000\""},
      {R"({"exp":true})", "`exp` must be a whole number of seconds from 0 to 253402300799 "
                          "(9999-12-31T23:59:59Z), not true"},
      {R"({"exp":5,"nbf":9223372036854775807})", "`nbf` must be a whole number of seconds from 0 to 253402300799 "
                                                 "(9999-12-31T23:59:59Z), not 9223372036854775807"},
      {R"({"tsp":[1]})", "`tsp` must be a whole number of seconds from 0 to 253402300799 "
                         "(9999-12-31T23:59:59Z), not [1]"},
  };
  for (const auto& c : cases) {
    auto r = check_token_times(c.payload);
    if (!c.error) {
      // On an unexpected refusal the streamed error shows which rule fired.
      EXPECT_TRUE(r.ok()) << c.payload << " -> " << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << c.payload;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // A claim given twice cannot be read by clients: refused with the reader's words.
  auto twice = check_token_times(R"({"exp":5,"exp":1e300})");
  ASSERT_FALSE(twice.ok());
  // Only the prefix is fixed; the position the reader appends may vary.
  EXPECT_EQ(twice.error().rfind("duplicate field `exp`", 0), 0u) << twice.error();
  // Every accepted instant reads back as a timestamp.
  for (std::int64_t t : {kMinTokenTime, std::int64_t{1700000000}, kMaxTokenTime}) {
    // Each value is placed as exp in an otherwise minimal claims object; it must parse and keep
    // the same Unix seconds.
    auto claims = Claims::from_json(R"({"uid":"u","rid":"r","exp":)" + std::to_string(t) + "}");
    ASSERT_TRUE(claims.ok()) << t;
    EXPECT_EQ(claims->exp->unix_seconds(), t);
  }
}

// ---- parsing ----------------------------------------------------------------------------------

struct Fixture {
  // The fixture's keys hold the fixed key under its own id and an id "keyless" mapped to
  // SigningKey::none(). now is 1700000000, before the fixed token's exp.
  AccessKey key = fixed_key();
  KeySet keys{{key.key_id, key.signing_key}, {"keyless", SigningKey::none()}};
  UtcTime now = at(1700000000);

  Verify skip() const { return Verify::Skip{}; }
  // SignatureOnly and Full hold a pointer to this fixture's keys, so these Verify values must not
  // outlive the Fixture they came from.
  Verify sig(bool allow_unsigned = false) const { return Verify::SignatureOnly{allow_unsigned, &keys}; }
  // Defaults check for the Sfu audience with zero leeway.
  Verify claims(Audience a = Audience::Sfu, Duration leeway = {}) const { return Verify::ClaimsOnly{a, leeway}; }
  Verify full(Audience a = Audience::Sfu, Duration leeway = {}, bool allow_unsigned = false) const {
    return Verify::Full{a, leeway, allow_unsigned, &keys};
  }
  std::string signed_token(std::string_view payload, std::optional<std::string_view> kid = std::nullopt) const {
    // Both an absent and an explicit nullopt kid fall back to the fixed key's id, so this helper
    // always signs with a kid.
    return Token::sign(kid ? kid : std::optional<std::string_view>(key.key_id), key.signing_key, payload);
  }
};

TEST(Token, IndependentTokenVerifiesInEveryMode) {
  Fixture f;
  // Skip, SignatureOnly, ClaimsOnly and Full must all accept the token and expose the same claims,
  // kid and original text.
  for (const Verify& v : {f.skip(), f.sig(), f.claims(), f.full()}) {
    auto t = Token::parse(kIndependentToken, v, f.now);
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_EQ(t->claims.uid, "alice");
    EXPECT_EQ(t->claims.rid, OneOrMany<std::string>::one("room1"));
    EXPECT_EQ(t->claims.exp, at(2000000000));
    EXPECT_EQ(t->kid, kKeyId);
    EXPECT_EQ(t->text, kIndependentToken);
  }
  // Without `now` the current time is used; the token expires in 2033.
  EXPECT_TRUE(Token::parse(kIndependentToken, f.full()).ok());
  // At exactly exp the token is already expired, with zero lateness shown as P0D; expiry is
  // therefore exclusive.
  EXPECT_EQ(Token::parse(kIndependentToken, f.full(), at(2000000000)).error().message(),
            "token has expired; P0D too late");
}

TEST(Token, ParseFailures) {
  Fixture f;
  // A payload with no time claims, so only format, signature and audience decide these cases.
  const std::string p = b64url(R"({"uid":"u","rid":"r"})");
  const std::string h_ed = b64url(R"({"alg":"EdDSA","kid":"AeOybGAz08Hw"})");
  const std::string h_none = b64url(R"({"alg":"none"})");
  const std::string good = f.signed_token(R"({"uid":"u","rid":"r"})");
  const std::string good_sig = good.substr(good.rfind('.') + 1);
  std::string flipped = good;
  flipped[flipped.find('.') + 3] ^= 1;  // payload changed under a valid signature
  std::string bad_sig = good;
  // 'A' and 'Q' both have the four low bits zero; those bits are unused in the last of the 86
  // symbols, so the segment still decodes to 64 bytes and only the signature check can reject it.
  bad_sig.back() = bad_sig.back() == 'A' ? 'Q' : 'A';  // still canonical base64
  struct Case {
    std::string token;
    Verify verify;
    std::string message;  // empty: parses
  };
  const std::string malformed = "token is not formatted correctly";
  // A token needs at least two dots. It is split at the first and the last dot, so the extra ".x"
  // case leaves a dot inside the payload segment, reported at offset p.size(). Header faults cover
  // bad base64, refused padding (a 2-byte header gives 3 symbols, then "="), non-JSON, a missing
  // or unknown alg, a repeated alg and a non-string kid. A decodable but wrong signature such as
  // "AAAA", or an empty one, reads as an invalid signature, not as a length error. A missing kid,
  // an unknown kid, a keyless entry and a null key set all fail the same way. Unsigned tokens need
  // allow_unsigned except under Skip, and even then a non-empty signature part must decode. The
  // signature is checked over the raw segments, so a payload that cannot be decoded is first
  // reported as a bad signature.
  const std::vector<Case> cases = {
      {"", f.skip(), malformed},
      {"abc", f.skip(), malformed},
      {h_ed + "." + p, f.skip(), malformed},
      {h_ed + "." + p + "." + good_sig + ".x", f.skip(),
       "token contains invalid base64 encoding (Invalid symbol 46, offset " + std::to_string(p.size()) + ".)"},
      {"!!." + p + ".", f.skip(), "token contains invalid base64 encoding (Invalid symbol 33, offset 0.)"},
      {h_ed + "=." + p + ".", f.skip(),
       "token contains invalid base64 encoding (Invalid symbol 61, offset " + std::to_string(h_ed.size()) + ".)"},
      {b64url("{}").substr(0, 3) + "=." + p + ".", f.skip(), "token contains invalid base64 encoding (Invalid padding)"},
      {b64url("nope") + "." + p + ".", f.skip(),
       "token contains invalid json (syntax error while parsing value - invalid literal; last read: 'no' at line 1 "
       "column 2)"},
      {b64url(R"({"kid":"x"})") + "." + p + ".", f.skip(),
       "token contains invalid json (missing field `alg` at line 1 column 11)"},
      {b64url(R"({"alg":"HS256"})") + "." + p + ".", f.skip(),
       "token contains invalid json (unknown variant `HS256`, expected `none` or `EdDSA` at line 1 column 15)"},
      {b64url(R"({"alg":"none","alg":"EdDSA"})") + "." + p + ".", f.skip(),
       "token contains invalid json (duplicate field `alg` at line 1 column 28)"},
      {b64url(R"({"alg":"none","kid":7})") + "." + p + ".", f.skip(),
       "token contains invalid json (invalid type: integer `7`, expected a string at line 1 column 22)"},
      // Skip and ClaimsOnly never look at the signature part.
      {h_ed + "." + p + ".%%garbage", f.skip(), ""},
      {h_ed + "." + p + ".%%garbage", f.claims(), ""},
      {h_ed + "." + p + ".%%garbage", f.sig(), "token contains invalid base64 encoding (Invalid symbol 37, offset 0.)"},
      {h_ed + "." + p + ".AAAA", f.sig(), "token has invalid signature"},
      {h_ed + "." + p + ".", f.full(), "token has invalid signature"},
      {flipped, f.sig(), "token has invalid signature"},
      {bad_sig, f.full(), "token has invalid signature"},
      {good, f.sig(), ""},
      {good, f.full(), ""},
      // Key lookup: no kid, unknown kid, a keyless entry and no key set all read the same.
      {f.signed_token(R"({"uid":"u","rid":"r"})", std::nullopt).replace(0, h_ed.size(), h_ed), f.sig(), ""},
      {b64url(R"({"alg":"EdDSA"})") + "." + p + "." + good_sig, f.sig(), "token with unknown key id"},
      {b64url(R"({"alg":"EdDSA","kid":"other"})") + "." + p + "." + good_sig, f.sig(), "token with unknown key id"},
      {b64url(R"({"alg":"EdDSA","kid":"keyless"})") + "." + p + "." + good_sig, f.sig(), "token with unknown key id"},
      {good, Verify(Verify::SignatureOnly{false, nullptr}), "token with unknown key id"},
      // Unsigned tokens.
      {h_none + "." + p + ".", f.sig(), "algorithm used for signing the token is not supported"},
      {h_none + "." + p + ".", f.full(), "algorithm used for signing the token is not supported"},
      {h_none + "." + p + ".", f.sig(true), ""},
      {h_none + "." + p + ".", f.full(Audience::Sfu, {}, true), ""},
      {h_none + "." + p + ".", f.skip(), ""},
      {h_none + "." + p + ".!", f.sig(true), "token contains invalid base64 encoding (Invalid symbol 33, offset 0.)"},
      // The signature is checked before the payload is read.
      {h_ed + ".!!." + good_sig, f.sig(), "token has invalid signature"},
      {h_ed + ".!!." + good_sig, f.skip(), "token contains invalid base64 encoding (Invalid symbol 33, offset 0.)"},
      {h_none + "." + b64url(R"({"rid":"r"})") + ".", f.skip(),
       "token contains invalid json (missing field `uid` at line 1 column 11)"},
      {h_none + "." + b64url(R"({"uid":"u"})") + ".", f.skip(),
       "token contains invalid json (missing field `rid` at line 1 column 11)"},
      {h_none + "." + b64url("") + ".", f.skip(),
       "token contains invalid json (syntax error while parsing value - unexpected end of input; expected '[', '{', "
       "or a literal at line 1 column 0)"},
      // Claims checks only in ClaimsOnly and Full.
      {h_none + "." + b64url(R"({"uid":"u","rid":"r","aud":"gateway"})") + ".", f.skip(), ""},
      {h_none + "." + b64url(R"({"uid":"u","rid":"r","aud":"gateway"})") + ".", f.sig(true), ""},
      {h_none + "." + b64url(R"({"uid":"u","rid":"r","aud":"gateway"})") + ".", f.claims(), "token has invalid audience"},
      {h_none + "." + b64url(R"({"uid":"u","rid":"r","aud":"gateway"})") + ".", f.full(Audience::Sfu, {}, true),
       "token has invalid audience"},
      {h_none + "." + b64url(R"({"uid":"u","rid":"r","aud":"gateway"})") + ".", f.claims(Audience::Gateway), ""},
  };
  // An empty message means the token must parse; otherwise the error is compared through
  // same_error_text so the JSON reader's wording may differ.
  for (const auto& c : cases) {
    auto r = Token::parse(c.token, c.verify, f.now);
    if (c.message.empty()) {
      EXPECT_TRUE(r.ok()) << c.token << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.ok()) << c.token;
      EXPECT_TRUE(same_error_text(r.error().message(), c.message))
          << c.token << "\n  got:      " << r.error().message() << "\n  expected: " << c.message;
    }
  }
}

// ---- claims --------------------------------------------------------------------------------------

Claims claims_of(std::string_view json) {
  auto c = Claims::from_json(json);
  // error() is only read when parsing failed.
  EXPECT_TRUE(c.ok()) << json << ": " << (c.ok() ? "" : c.error());
  return c.ok() ? *c : Claims{};
}

TEST(Claims, ReadsEveryMember) {
  // Unknown members such as "extra" are ignored. nbf may be negative here, although
  // check_token_times refuses negative instants in a token being signed.
  auto c = claims_of(R"({"uid":"u","cid":"c","rid":["a","b"],"nsp":"n","adr":"h:1","ups":"p","sub":"connect",
      "aud":["sfu","gateway"],"exp":10,"nbf":-5,"tgs":["x","y"],"tsp":7,"pid":4294967295,"extra":{"k":[1,2]}})");
  EXPECT_EQ(c.uid, "u");
  EXPECT_EQ(c.cid, "c");
  EXPECT_EQ(c.rid, OneOrMany<std::string>::list({"a", "b"}));
  EXPECT_EQ(c.nsp, "n");
  EXPECT_EQ(c.adr, "h:1");
  EXPECT_EQ(c.ups, "p");
  EXPECT_EQ(c.sub, OneOrMany<Subject>::one(Subject::Connect));
  EXPECT_EQ(c.aud, OneOrMany<Audience>::list({Audience::Sfu, Audience::Gateway}));
  EXPECT_EQ(c.exp, at(10));
  EXPECT_EQ(c.nbf, at(-5));
  EXPECT_EQ(c.tgs, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(c.tsp, at(7));
  // pid accepts the full u32 range, up to 4294967295.
  EXPECT_EQ(c.pid, 4294967295u);

  auto nulls = claims_of(R"({"uid":"u","rid":"r","cid":null,"sub":null,"aud":null,"exp":null,"tgs":null,"pid":null})");
  // A null member reads as absent, the same as an omitted one.
  EXPECT_FALSE(nulls.cid || nulls.sub || nulls.aud || nulls.exp || nulls.tgs || nulls.pid);
  // Claims accept any instant UtcTime can hold; these two literals are exactly kMaxSeconds and
  // kMinSeconds.
  EXPECT_EQ(claims_of(R"({"uid":"u","rid":"r","exp":8210298412799})").exp, at(UtcTime::kMaxSeconds));
  EXPECT_EQ(claims_of(R"({"uid":"u","rid":"r","exp":-8334632937600})").exp, at(UtcTime::kMinSeconds));
}

// Each error is matched on its prefix, and every one must carry a " at line " position.
TEST(Claims, JsonErrors) {
  struct Case {
    const char* json;
    const char* starts_with;
  };
  // rid must be a string or a list of strings, and null is refused. Any element that fits neither
  // form fails the whole OneOrMany with one generic message. Seconds outside UtcTime's range,
  // fractions and strings are refused for timestamps. pid must fit u32. A repeated known field, a
  // top-level array, trailing text, a lone low surrogate escape and invalid UTF-8 all fail.
  const Case cases[] = {
      {R"({"uid":"u","rid":5})", "data did not match any variant of untagged enum OneOrMany"},
      {R"({"uid":"u","rid":["a",1]})", "data did not match any variant of untagged enum OneOrMany"},
      {R"({"uid":"u","rid":null})", "data did not match any variant of untagged enum OneOrMany"},
      {R"({"uid":"u","rid":"r","aud":"everyone"})", "data did not match any variant of untagged enum OneOrMany"},
      {R"({"uid":"u","rid":"r","sub":["connect","disconnect"]})",
       "data did not match any variant of untagged enum OneOrMany"},
      {R"({"uid":"u","rid":"r","exp":8210298412800})", "value is not a legal timestamp"},
      {R"({"uid":"u","rid":"r","nbf":-8334632937601})", "value is not a legal timestamp"},
      {R"({"uid":"u","rid":"r","tsp":18446744073709551615})", "value is not a legal timestamp"},
      {R"({"uid":"u","rid":"r","exp":1.5})", "invalid type: floating point `1.5`"},
      {R"({"uid":"u","rid":"r","exp":"soon"})", "invalid type: string \"soon\""},
      {R"({"uid":"u","rid":"r","pid":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"uid":"u","rid":"r","pid":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"uid":"u","rid":"r","tgs":"x"})", "invalid type: string \"x\", expected a sequence"},
      {R"({"uid":"u","rid":"r","tgs":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"uid":null,"rid":"r"})", "invalid type: null, expected a string"},
      {R"({"uid":"u","uid":"v","rid":"r"})", "duplicate field `uid`"},
      {R"(["uid"])", "invalid type: sequence, expected struct Claims"},
      {R"({"uid":"u","rid":"r"} x)", "syntax error"},
      {R"({"uid":"u","rid":"r","x":"\udc00"})", "syntax error"},
      {"{\"uid\":\"\xff\",\"rid\":\"r\"}", "syntax error"},
  };
  for (const auto& c : cases) {
    auto r = Claims::from_json(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().rfind(c.starts_with, 0), 0u) << c.json << " -> " << r.error();
    EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
  }
  // Unknown members may repeat; nesting is limited without a crash.
  EXPECT_TRUE(Claims::from_json(R"({"uid":"u","rid":"r","x":1,"x":2})").ok());
  // 100000 unclosed brackets must stop at the reader's recursion limit with an error, not exhaust
  // the stack.
  std::string deep = R"({"uid":"u","rid":"r","x":)" + std::string(100000, '[');
  auto r = Claims::from_json(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("recursion limit exceeded", 0), 0u) << r.error();
}

TEST(Claims, VerifyOrderAndBoundaries) {
  const UtcTime now = at(1000);
  struct Case {
    const char* json;
    Audience audience;
    Duration leeway;
    const char* message;  // "" for success
  };
  // With now = 1000: an absent subject passes, an empty list fails. The target audience must be in
  // aud, and an empty list fails. nbf passes while nbf <= now + leeway, and the message shows the
  // full difference nbf - now: 1006 with 5 s leeway reports PT6S. exp fails once now >= exp +
  // leeway, and the message shows now - exp: 990 with 10 s leeway fails at 1000 and reports PT10S.
  // A negative leeway of -10 makes exp 1010 fail, reported as -PT10S. For the minimum instant,
  // 1000 - (-8334632937600) = 8334632938600 s.
  const Case cases[] = {
      {R"({"uid":"u","rid":"r"})", Audience::Sfu, {}, ""},
      {R"({"uid":"u","rid":"r","sub":[]})", Audience::Sfu, {}, "token has invalid subject"},
      {R"({"uid":"u","rid":"r","sub":"connect"})", Audience::Sfu, {}, ""},
      {R"({"uid":"u","rid":"r","sub":["connect"]})", Audience::Sfu, {}, ""},
      {R"({"uid":"u","rid":"r","aud":"sfu"})", Audience::Gateway, {}, "token has invalid audience"},
      {R"({"uid":"u","rid":"r","aud":[]})", Audience::Sfu, {}, "token has invalid audience"},
      {R"({"uid":"u","rid":"r","aud":["gateway","sfu"]})", Audience::Sfu, {}, ""},
      {R"({"uid":"u","rid":"r","nbf":1000})", Audience::Sfu, {}, ""},
      {R"({"uid":"u","rid":"r","nbf":1005})", Audience::Sfu, {}, "token is not yet valid; PT5S too early"},
      {R"({"uid":"u","rid":"r","nbf":1005})", Audience::Sfu, Duration::seconds(5), ""},
      {R"({"uid":"u","rid":"r","nbf":1006})", Audience::Sfu, Duration::seconds(5), "token is not yet valid; PT6S too early"},
      {R"({"uid":"u","rid":"r","exp":1000})", Audience::Sfu, {}, "token has expired; P0D too late"},
      {R"({"uid":"u","rid":"r","exp":1001})", Audience::Sfu, {}, ""},
      {R"({"uid":"u","rid":"r","exp":910})", Audience::Sfu, {}, "token has expired; PT90S too late"},
      {R"({"uid":"u","rid":"r","exp":995})", Audience::Sfu, Duration::seconds(10), ""},
      {R"({"uid":"u","rid":"r","exp":990})", Audience::Sfu, Duration::seconds(10), "token has expired; PT10S too late"},
      {R"({"uid":"u","rid":"r","exp":1010})", Audience::Sfu, Duration::seconds(-10), "token has expired; -PT10S too late"},
      {R"({"uid":"u","rid":"r","exp":-8334632937600})", Audience::Sfu, {},
       "token has expired; PT8334632938600S too late"},
      // First failure wins: subject, audience, not-before, expiry.
      {R"({"uid":"u","rid":"r","sub":[],"aud":"gateway","nbf":2000,"exp":1})", Audience::Sfu, {},
       "token has invalid subject"},
      {R"({"uid":"u","rid":"r","aud":"gateway","nbf":2000,"exp":1})", Audience::Sfu, {}, "token has invalid audience"},
      {R"({"uid":"u","rid":"r","nbf":2000,"exp":1})", Audience::Sfu, {}, "token is not yet valid; PT1000S too early"},
      // tsp and pid are never checked.
      {R"({"uid":"u","rid":"r","tsp":-8334632937600,"pid":0})", Audience::Sfu, {}, ""},
  };
  for (const auto& c : cases) {
    auto r = claims_of(c.json).verify(c.leeway, c.audience, now);
    // An empty message means verification must succeed.
    if (!*c.message) {
      EXPECT_TRUE(r.ok()) << c.json << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.ok()) << c.json;
      EXPECT_EQ(r.error().message(), c.message) << c.json;
    }
  }
  // The fraction of `now` shows in the duration.
  auto r = claims_of(R"({"uid":"u","rid":"r","exp":910})").verify({}, Audience::Sfu, at(1000, 500000000));
  EXPECT_EQ(r.error().message(), "token has expired; PT90.5S too late");
  // The error compares equal to TokenError::expired built from the same duration, not only by its
  // text.
  EXPECT_EQ(r.error(), TokenError::expired(Duration::from_parts(90, 500000000)));
}

TEST(Claims, IsInAudience) {
  auto none = claims_of(R"({"uid":"u","rid":"r"})");
  // With aud absent the result is the second argument, whichever audience is asked for.
  EXPECT_TRUE(none.is_in_audience(Audience::Gateway, true));
  EXPECT_FALSE(none.is_in_audience(Audience::Sfu, false));
  auto sfu = claims_of(R"({"uid":"u","rid":"r","aud":"sfu"})");
  EXPECT_TRUE(sfu.is_in_audience(Audience::Sfu, false));
  // Once aud is present, only membership counts and the second argument is ignored.
  EXPECT_FALSE(sfu.is_in_audience(Audience::Gateway, true));
  auto both = claims_of(R"({"uid":"u","rid":"r","aud":["gateway","sfu"]})");
  EXPECT_TRUE(both.is_in_audience(Audience::Sfu, false));
  EXPECT_TRUE(both.is_in_audience(Audience::Gateway, false));
  // An empty aud list is present but empty, so it fails even when the default is true.
  EXPECT_FALSE(claims_of(R"({"uid":"u","rid":"r","aud":[]})").is_in_audience(Audience::Sfu, true));
}

TEST(Claims, Uri) {
  auto uri_of = [](const char* adr) {
    Claims c;
    c.adr = adr;
    // uri() is built from adr alone, so the other claims may stay default.
    return c.uri();
  };
  // No adr gives no URI.
  EXPECT_FALSE(Claims{}.uri());
  auto u = uri_of("sfu.example.com:4433");
  ASSERT_TRUE(u);
  // The https scheme is prefixed to adr, and the port is split out as a number.
  EXPECT_EQ(u->text, "https://sfu.example.com:4433");
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "sfu.example.com");
  EXPECT_EQ(u->port, 4433);
  auto plain = uri_of("sfu.example.com");
  ASSERT_TRUE(plain);
  // The port is optional and stays empty when adr has none.
  EXPECT_FALSE(plain->port);
  auto v6 = uri_of("[::1]:4433");
  ASSERT_TRUE(v6);
  // A bracketed IPv6 host is stored without its brackets.
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, 4433);
  auto with_path = uri_of("10.0.0.1:443/room?x=1");
  ASSERT_TRUE(with_path);
  EXPECT_EQ(with_path->host, "10.0.0.1");
  // Anything after the authority is kept as path_and_query.
  EXPECT_EQ(with_path->path_and_query, "/room?x=1");
  // Refused: spaces, an empty or missing host, extra colons, a non-numeric or over-65535 port,
  // unbalanced brackets, userinfo, percent escapes, quotes, non-ASCII bytes, a space in the path
  // and a trailing newline.
  for (const char* bad : {"sfu example.com", "", ":4433", "host:1:2", "host:port", "host:65536", "[::1", "::1]",
                          "a@", "h%20st", "h\"st", "h\xc3\xa9st", "host/pa th", "host\n"}) {
    EXPECT_FALSE(uri_of(bad)) << bad;
  }
}

TEST(Claims, IsSimilar) {
  const char* base = R"({"uid":"u","cid":"c","rid":"a","nsp":"n","adr":"h","ups":"p","sub":["connect"],
      "aud":"sfu","tgs":["t"],"exp":1,"nbf":2,"tsp":3,"pid":4})";
  auto a = claims_of(base);
  EXPECT_TRUE(a.is_similar(a));
  // exp, nbf, tsp and pid are ignored, whether they differ or are missing.
  EXPECT_TRUE(a.is_similar(claims_of(R"({"uid":"u","cid":"c","rid":"a","nsp":"n","adr":"h","ups":"p",
      "sub":["connect"],"aud":"sfu","tgs":["t"],"exp":100,"nbf":200,"tsp":300,"pid":400})")));
  EXPECT_TRUE(a.is_similar(claims_of(R"({"uid":"u","cid":"c","rid":"a","nsp":"n","adr":"h","ups":"p",
      "sub":["connect"],"aud":"sfu","tgs":["t"]})")));
  // Each entry changes or drops one compared member. The form counts as well as the contents: "a"
  // differs from ["a"], "connect" from ["connect"], a repeated subject from a single one, and an
  // empty tgs list from an absent one.
  const char* different[] = {
      R"({"uid":"v","cid":"c","rid":"a","nsp":"n","adr":"h","ups":"p","sub":["connect"],"aud":"sfu","tgs":["t"]})",
      R"({"uid":"u","rid":"a","nsp":"n","adr":"h","ups":"p","sub":["connect"],"aud":"sfu","tgs":["t"]})",
      R"({"uid":"u","cid":"c","rid":["a"],"nsp":"n","adr":"h","ups":"p","sub":["connect"],"aud":"sfu","tgs":["t"]})",
      R"({"uid":"u","cid":"c","rid":"a","nsp":"m","adr":"h","ups":"p","sub":["connect"],"aud":"sfu","tgs":["t"]})",
      R"({"uid":"u","cid":"c","rid":"a","nsp":"n","adr":"g","ups":"p","sub":["connect"],"aud":"sfu","tgs":["t"]})",
      R"({"uid":"u","cid":"c","rid":"a","nsp":"n","adr":"h","sub":["connect"],"aud":"sfu","tgs":["t"]})",
      R"({"uid":"u","cid":"c","rid":"a","nsp":"n","adr":"h","ups":"p","sub":"connect","aud":"sfu","tgs":["t"]})",
      R"({"uid":"u","cid":"c","rid":"a","nsp":"n","adr":"h","ups":"p","sub":["connect","connect"],"aud":"sfu","tgs":["t"]})",
      R"({"uid":"u","cid":"c","rid":"a","nsp":"n","adr":"h","ups":"p","aud":"sfu","tgs":["t"]})",
      R"({"uid":"u","cid":"c","rid":"a","nsp":"n","adr":"h","ups":"p","sub":["connect"],"aud":["sfu"],"tgs":["t"]})",
      R"({"uid":"u","cid":"c","rid":"a","nsp":"n","adr":"h","ups":"p","sub":["connect"],"tgs":["t"]})",
      R"({"uid":"u","cid":"c","rid":"a","nsp":"n","adr":"h","ups":"p","sub":["connect"],"aud":"sfu","tgs":[]})",
      R"({"uid":"u","cid":"c","rid":"a","nsp":"n","adr":"h","ups":"p","sub":["connect"],"aud":"sfu"})",
  };
  // Both directions are checked, so is_similar must be symmetric for every entry.
  for (const char* d : different) {
    auto b = claims_of(d);
    EXPECT_FALSE(a.is_similar(b)) << d;
    EXPECT_FALSE(b.is_similar(a)) << d;
  }
  // List order matters, so ["a","b"] and ["b","a"] differ.
  EXPECT_FALSE(claims_of(R"({"uid":"u","rid":["a","b"]})").is_similar(claims_of(R"({"uid":"u","rid":["b","a"]})")));
  // Two empty subject lists are similar, though an empty list fails verify.
  EXPECT_TRUE(claims_of(R"({"uid":"u","rid":"r","sub":[]})").is_similar(claims_of(R"({"uid":"u","rid":"r","sub":[]})")));
}

}  // namespace
}  // namespace velk::protocol
