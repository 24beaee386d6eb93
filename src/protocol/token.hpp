// Access keys and signed room tokens.
//
// An access key is a customer's Ed25519 signing key in a checksummed
// 44-character text. A token is a JSON Web Token (compact form) signed with
// EdDSA whose payload holds the claims that admit a user to rooms.
#pragma once

#include "protocol/base64.hpp"
#include "protocol/duration.hpp"
#include "protocol/uri.hpp"
#include "util/result.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velk::protocol {

// ---- errors -------------------------------------------------------------------------

struct TokenError {
  enum class Kind {
    Malformed,             // "token is not formatted correctly"
    Base64,                // "token contains invalid base64 encoding ({})"
    Json,                  // "token contains invalid json ({})"
    UnsupportedAlgorithm,  // "algorithm used for signing the token is not supported"
    UnknownKeyId,          // "token with unknown key id"
    InvalidSignature,      // "token has invalid signature"
    InvalidSubject,        // "token has invalid subject"
    InvalidAudience,       // "token has invalid audience"
    NotYetValid,           // "token is not yet valid; {} too early"
    Expired,               // "token has expired; {} too late"
  };

  Kind kind = Kind::Malformed;
  // Base64: the decoder's error; Json: the reader's description;
  // NotYetValid / Expired: how early or late.
  std::variant<std::monostate, base64::DecodeError, std::string, Duration> detail;

  static TokenError malformed() { return {Kind::Malformed, {}}; }
  static TokenError bad_base64(const base64::DecodeError& e) { return {Kind::Base64, e}; }
  static TokenError bad_json(std::string description) { return {Kind::Json, std::move(description)}; }
  static TokenError unsupported_algorithm() { return {Kind::UnsupportedAlgorithm, {}}; }
  static TokenError unknown_key_id() { return {Kind::UnknownKeyId, {}}; }
  static TokenError invalid_signature() { return {Kind::InvalidSignature, {}}; }
  static TokenError invalid_subject() { return {Kind::InvalidSubject, {}}; }
  static TokenError invalid_audience() { return {Kind::InvalidAudience, {}}; }
  static TokenError not_yet_valid(Duration early) { return {Kind::NotYetValid, early}; }
  static TokenError expired(Duration late) { return {Kind::Expired, late}; }

  std::string message() const;
  friend bool operator==(const TokenError&, const TokenError&) = default;
};

inline std::string to_string(const TokenError& e) { return e.message(); }

// ---- keys ---------------------------------------------------------------------------------

enum class Algorithm { None, EdDSA };

// "none" / "EdDSA"
std::string_view algorithm_name(Algorithm a);

struct Ed25519KeyPair {
  std::array<std::uint8_t, 32> seed{};        // RFC 8032 private key
  std::array<std::uint8_t, 32> public_key{};  // RFC 8032 encoding

  static Ed25519KeyPair from_seed(std::span<const std::uint8_t, 32> seed);
  std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const;
  friend bool operator==(const Ed25519KeyPair&, const Ed25519KeyPair&) = default;
};

// Checks an Ed25519 signature of `message` under the 32-byte public key.
bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature);

// What tokens are signed with and what key ids map to when verifying. With
// the algorithm None it holds no key.
struct SigningKey {
  Algorithm algorithm = Algorithm::None;
  std::optional<Ed25519KeyPair> key_pair;

  static SigningKey none() { return {}; }
  static SigningKey ed25519(Ed25519KeyPair kp) { return {Algorithm::EdDSA, kp}; }
  // The usable Ed25519 key, if any.
  const Ed25519KeyPair* ed25519_key() const {
    return algorithm == Algorithm::EdDSA && key_pair ? &*key_pair : nullptr;
  }
};

// CRC-8 with polynomial 0x31, initial value 0xFF, no reflection, no final XOR.
std::uint8_t crc8_nrsc5(std::span<const std::uint8_t> data);

// The key id of a public key: standard base64 of 9 bytes, byte 0 = 1 and
// bytes 1..8 the SHA-512 digest of the key folded to 8 bytes by XOR.
std::string key_id_for(std::span<const std::uint8_t, 32> public_key);

struct AccessKey {
  std::string key_id;
  SigningKey signing_key;

  // A fresh access key text (44 characters) from the kernel's random source.
  // Throws std::runtime_error("unable to source randomness") if that fails.
  static std::string create();
  // Errors: Base64 for text that is not canonical standard base64, Malformed
  // for a wrong length, version byte or checksum.
  static Result<AccessKey, TokenError> parse(std::string_view text);
};

// ---- claims -------------------------------------------------------------------------------

// One value or an array of values; remembers which form was given.
template <class T>
struct OneOrMany {
  bool many = false;
  std::vector<T> values;

  static OneOrMany one(T v) { return {false, {std::move(v)}}; }
  static OneOrMany list(std::vector<T> vs) { return {true, std::move(vs)}; }
  bool contains(const T& v) const {
    for (const auto& x : values)
      if (x == v) return true;
    return false;
  }
  friend bool operator==(const OneOrMany&, const OneOrMany&) = default;
};

enum class Audience { Sfu, Gateway };  // "sfu", "gateway"
enum class Subject { Connect };        // "connect"

struct Claims {
  std::string uid;
  std::optional<std::string> cid;
  OneOrMany<std::string> rid;
  std::optional<std::string> nsp;
  std::optional<std::string> adr;
  std::optional<std::string> ups;
  std::optional<OneOrMany<Subject>> sub;
  std::optional<OneOrMany<Audience>> aud;
  std::optional<UtcTime> exp;
  std::optional<UtcTime> nbf;
  std::optional<std::vector<std::string>> tgs;
  std::optional<UtcTime> tsp;
  std::optional<std::uint32_t> pid;

  // Reads the JSON payload; the error is the reader's description.
  static Result<Claims, std::string> from_json(std::string_view json);

  // Subject, audience, not-before and expiry, in that order.
  Result<void, TokenError> verify(Duration leeway, Audience audience, UtcTime now) const;
  // `if_absent` when the claims carry no audience.
  bool is_in_audience(Audience audience, bool if_absent) const;
  // "https://" followed by `adr`, when that is a valid URI.
  std::optional<Uri> uri() const;
  // Whether `other` may replace these claims on a running connection
  // (everything but the instants and the peer id must match).
  bool is_similar(const Claims& other) const;
};

// ---- verification ---------------------------------------------------------------------------

using KeySet = std::map<std::string, SigningKey, std::less<>>;

struct Verify {
  struct Skip {};
  struct ClaimsOnly {
    Audience audience;
    Duration leeway;
  };
  // The key set is borrowed: it must outlive the parse.
  struct SignatureOnly {
    bool allow_unsigned = false;
    const KeySet* keys = nullptr;
  };
  struct Full {
    Audience audience;
    Duration leeway;
    bool allow_unsigned = false;
    const KeySet* keys = nullptr;
  };

  std::variant<Skip, ClaimsOnly, SignatureOnly, Full> mode;

  Verify() = default;
  template <class M>
  Verify(M m) : mode(std::move(m)) {}

  bool checks_signature() const;
  Result<void, TokenError> verify_claims(const Claims& claims, UtcTime now) const;
};

// The instants a token may be signed with: `exp`, `nbf` and `tsp` are whole
// seconds since 1970-01-01T00:00:00Z, from 0 to the end of year 9999
// (9999-12-31T23:59:59Z), the range that verifiers which turn instants into
// calendar dates (Python's datetime among them) all accept.
inline constexpr std::int64_t kMinTokenTime = 0;
inline constexpr std::int64_t kMaxTokenTime = 253402300799;

// Checks the instants of a claims payload before it is signed. A payload that
// is not a JSON object is not looked at; in an object, each of `exp`, `nbf`
// and `tsp` that is present and not null must be an integer in the range
// above. The error names the claim and the value, e.g. "`exp` must be a whole
// number of seconds from 0 to 253402300799 (9999-12-31T23:59:59Z), not 1e+300".
Result<void, std::string> check_token_times(std::string_view payload);

struct Token {
  Claims claims;
  std::string text;               // the whole token as given
  std::optional<std::string> kid;  // the header's key id

  // header "." payload "." signature, each URL-safe base64 without padding;
  // the signature is empty for a keyless SigningKey. The payload is used verbatim.
  static std::string sign(std::optional<std::string_view> kid, const SigningKey& key,
                          std::span<const std::uint8_t> payload);
  static std::string sign(std::optional<std::string_view> kid, const SigningKey& key, std::string_view payload) {
    return sign(kid, key, {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
  }

  // `now` defaults to the current time.
  static Result<Token, TokenError> parse(std::string text, const Verify& verify,
                                         std::optional<UtcTime> now = std::nullopt);
};

}  // namespace velk::protocol
