/*
 * Builds and checks compact tokens: a base64url header, payload and signature joined by dots,
 * signed with Ed25519 through Nettle, with key ids hashed through GnuTLS. Token::parse splits the
 * text and reads the header. When the Verify mode asks for it, parse checks the signature against
 * a key set, then reads the payload as Claims and checks times and audience. The JSON readers
 * share read_json, which limits nesting and refuses repeated known top-level members; their errors
 * end in a line and column. AccessKey turns a checksummed base64 string into a signing key and a
 * key id derived from its public key.
 */
#include "protocol/token.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <nettle/eddsa.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/random.h>

#include <cerrno>
#include <initializer_list>
#include <set>
#include <stdexcept>

namespace velk::protocol {

using nlohmann::json;

// ---- errors ------------------------------------------------------------------------------

std::string TokenError::message() const {
  // Each kind has a fixed text. Base64, Json, NotYetValid and Expired also append their detail
  // when the variant holds the matching type. The final return is reached only for a kind outside
  // the enumeration.
  switch (kind) {
    case Kind::Malformed:
      return "token is not formatted correctly";
    case Kind::Base64: {
      const auto* e = std::get_if<base64::DecodeError>(&detail);
      return "token contains invalid base64 encoding (" + (e ? e->message() : std::string()) + ")";
    }
    case Kind::Json: {
      const auto* s = std::get_if<std::string>(&detail);
      return "token contains invalid json (" + (s ? *s : std::string()) + ")";
    }
    case Kind::UnsupportedAlgorithm:
      return "algorithm used for signing the token is not supported";
    case Kind::UnknownKeyId:
      return "token with unknown key id";
    case Kind::InvalidSignature:
      return "token has invalid signature";
    case Kind::InvalidSubject:
      return "token has invalid subject";
    case Kind::InvalidAudience:
      return "token has invalid audience";
    case Kind::NotYetValid: {
      const auto* d = std::get_if<Duration>(&detail);
      return "token is not yet valid; " + (d ? d->to_string() : Duration().to_string()) + " too early";
    }
    case Kind::Expired: {
      const auto* d = std::get_if<Duration>(&detail);
      return "token has expired; " + (d ? d->to_string() : Duration().to_string()) + " too late";
    }
  }
  return "token is not formatted correctly";
}

// ---- keys ----------------------------------------------------------------------------------

std::string_view algorithm_name(Algorithm a) { return a == Algorithm::EdDSA ? "EdDSA" : "none"; }

Ed25519KeyPair Ed25519KeyPair::from_seed(std::span<const std::uint8_t, 32> seed) {
  Ed25519KeyPair kp;
  std::copy(seed.begin(), seed.end(), kp.seed.begin());
  // Nettle derives the public key from the 32-byte seed; sign needs both the seed and the public
  // key.
  ed25519_sha512_public_key(kp.public_key.data(), kp.seed.data());
  return kp;
}

std::array<std::uint8_t, 64> Ed25519KeyPair::sign(std::span<const std::uint8_t> message) const {
  std::array<std::uint8_t, 64> sig{};
  ed25519_sha512_sign(public_key.data(), seed.data(), message.size(), message.data(), sig.data());
  return sig;
}

bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
  // Nettle reads a fixed-length signature, so any other length is refused before the call.
  if (signature.size() != ED25519_SIGNATURE_SIZE) return false;
  return ed25519_sha512_verify(public_key.data(), message.size(), message.data(), signature.data()) == 1;
}

std::uint8_t crc8_nrsc5(std::span<const std::uint8_t> data) {
  // CRC-8 with polynomial 0x31 and initial value 0xFF, processed most significant bit first, with
  // no final XOR.
  std::uint8_t crc = 0xFF;
  for (std::uint8_t b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 0x80) ? static_cast<std::uint8_t>((crc << 1) ^ 0x31) : static_cast<std::uint8_t>(crc << 1);
  }
  return crc;
}

std::string key_id_for(std::span<const std::uint8_t, 32> public_key) {
  std::array<std::uint8_t, 64> digest{};
  if (gnutls_hash_fast(GNUTLS_DIG_SHA512, public_key.data(), public_key.size(), digest.data()) != 0) {
    throw std::runtime_error("SHA-512 is not available");
  }
  // The id is a version byte 1 followed by the 64-byte digest XOR-folded to 8 bytes: byte i
  // combines digest bytes i, i+8, ... i+56. Nine bytes encode to 12 standard base64 characters
  // without padding.
  std::array<std::uint8_t, 9> id{};
  id[0] = 1;
  for (std::size_t i = 0; i < 8; ++i) {
    std::uint8_t x = 0;
    for (std::size_t j = 0; j < 8; ++j) x ^= digest[8 * j + i];
    id[1 + i] = x;
  }
  return base64::encode_standard(id);
}

namespace {
constexpr std::size_t kAccessKeyBytes = 33;
constexpr std::uint8_t kAccessKeyVersion = 1;
}  // namespace

// The raw key is a version byte, 31 random bytes and a checksum byte over those 31: 33 bytes in
// all, which encode to 44 base64 characters.
std::string AccessKey::create() {
  std::array<std::uint8_t, kAccessKeyBytes> raw{};
  raw[0] = kAccessKeyVersion;
  // getrandom without flags waits until the kernel generator is seeded.
  std::size_t filled = 0;
  while (filled < 31) {
    ssize_t n = getrandom(raw.data() + 1 + filled, 31 - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("unable to source randomness");
    }
    filled += static_cast<std::size_t>(n);
  }
  raw[32] = crc8_nrsc5(std::span<const std::uint8_t>(raw).subspan(1, 31));
  return base64::encode_standard(raw);
}

Result<AccessKey, TokenError> AccessKey::parse(std::string_view text) {
  auto raw = base64::decode_standard(text);
  if (!raw) return Err(TokenError::bad_base64(raw.error()));
  const auto& b = *raw;
  // A wrong length, version or checksum each reports a malformed token, not a base64 error.
  if (b.size() != kAccessKeyBytes || b[0] != kAccessKeyVersion ||
      b[32] != crc8_nrsc5(std::span<const std::uint8_t>(b).subspan(1, 31))) {
    return Err(TokenError::malformed());
  }
  // The seed is the 31 random bytes followed by the checksum byte.
  auto kp = Ed25519KeyPair::from_seed(std::span<const std::uint8_t, 32>(b.data() + 1, 32));
  AccessKey key;
  key.key_id = key_id_for(kp.public_key);
  key.signing_key = SigningKey::ed25519(kp);
  return key;
}

// ---- JSON reading -----------------------------------------------------------------------------

namespace {

constexpr int kMaxJsonDepth = 128;

struct JsonFailure {
  std::string what;
};

// " at line L column C" for the character at 1-based position `pos` (0: none read yet).
std::string position_of(std::string_view text, std::size_t pos) {
  pos = std::min(pos, text.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < pos; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(pos - line_start);
}

// Position just after the document's last significant character, where
// problems with the decoded structure are reported.
std::string end_position(std::string_view text) {
  // Trailing spaces, tabs and line breaks are dropped, so the position names the last real
  // character.
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' || text[end - 1] == '\r'))
    --end;
  return position_of(text, end);
}

// The reader's message without its exception prefix.
std::string reader_message(const json::exception& e) {
  std::string what = e.what();
  // "[json.exception.parse_error.101] parse error at line 1, column 2: <message>"
  auto close = what.find("] ");
  if (close != std::string::npos) what = what.substr(close + 2);
  // Only parse errors carry the location prefix. The caller recomputes the location from the byte
  // offset.
  if (what.rfind("parse error", 0) == 0) {
    auto colon = what.find(": ");
    if (colon != std::string::npos) what = what.substr(colon + 2);
  }
  return what;
}

// Parses one JSON document. Known members of the top-level object may occur
// only once; nesting is limited.
Result<json, std::string> read_json(std::string_view text, std::initializer_list<std::string_view> known) {
  // seen records the known top-level names already met, and duplicate keeps the first name met
  // twice. The duplicate error is raised only after the whole document has parsed.
  std::set<std::string, std::less<>> seen;
  std::optional<std::string> duplicate;
  struct TooDeep {};
  auto callback = [&](int depth, json::parse_event_t event, json& parsed) -> bool {
    // Throwing aborts json::parse at the first object or array opened at depth 128 or deeper.
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= kMaxJsonDepth)
      throw TooDeep{};
    // Key events at depth 1 are the names of the top-level object. Names outside known may repeat
    // without error.
    if (event == json::parse_event_t::key && depth == 1 && !duplicate && parsed.is_string()) {
      const auto& name = parsed.get_ref<const std::string&>();
      for (auto k : known) {
        if (k == name && !seen.insert(name).second) duplicate = name;
      }
    }
    return true;
  };
  try {
    // Exceptions are enabled and comments are not allowed.
    json doc = json::parse(text.begin(), text.end(), callback, true, false);
    if (duplicate) return Err("duplicate field `" + *duplicate + "`" + end_position(text));
    return doc;
  } catch (const json::parse_error& e) {
    // Syntax errors carry the offset of the failing byte. Other library errors and excess depth
    // are placed at the document's end.
    return Err(reader_message(e) + position_of(text, e.byte));
  } catch (const json::exception& e) {
    return Err(reader_message(e) + end_position(text));
  } catch (const TooDeep&) {
    return Err("recursion limit exceeded" + end_position(text));
  }
}

std::string unexpected(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case json::value_t::string:
      // Strings are shown quoted, with invalid UTF-8 replaced instead of throwing.
      return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// Throws JsonFailure. The catch blocks in Claims::from_json and read_header add the end position.
[[noreturn]] void invalid_type(const json& v, std::string_view expected) {
  throw JsonFailure{"invalid type: " + unexpected(v) + ", expected " + std::string(expected)};
}

const json* member(const json& obj, const char* name) {
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

std::string read_string(const json& v) {
  if (!v.is_string()) invalid_type(v, "a string");
  return v.get<std::string>();
}

std::optional<std::string> read_opt_string(const json& obj, const char* name) {
  const json* v = member(obj, name);
  // Absent and null both mean no value; any other non-string is a type error.
  if (!v || v->is_null()) return std::nullopt;
  return read_string(*v);
}

constexpr const char* kOneOrManyMismatch = "data did not match any variant of untagged enum OneOrMany";

// One T or an array of T; `convert` yields nullopt for a value that is not a T.
template <class T, class F>
OneOrMany<T> read_one_or_many(const json& v, F convert) {
  // A single convertible value is tried first. Otherwise each array element must convert, so an
  // empty array yields an empty list and one bad element rejects the whole value.
  if (auto one = convert(v)) return OneOrMany<T>::one(std::move(*one));
  if (v.is_array()) {
    std::vector<T> values;
    values.reserve(v.size());
    for (const auto& item : v) {
      auto x = convert(item);
      if (!x) throw JsonFailure{kOneOrManyMismatch};
      values.push_back(std::move(*x));
    }
    return OneOrMany<T>::list(std::move(values));
  }
  throw JsonFailure{kOneOrManyMismatch};
}

std::optional<std::string> as_string(const json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<Audience> as_audience(const json& v) {
  if (!v.is_string()) return std::nullopt;
  const auto& s = v.get_ref<const std::string&>();
  if (s == "sfu") return Audience::Sfu;
  if (s == "gateway") return Audience::Gateway;
  return std::nullopt;
}

std::optional<Subject> as_subject(const json& v) {
  if (!v.is_string()) return std::nullopt;
  if (v.get_ref<const std::string&>() == "connect") return Subject::Connect;
  return std::nullopt;
}

std::optional<UtcTime> read_timestamp(const json& obj, const char* name) {
  const json* v = member(obj, name);
  if (!v || v->is_null()) return std::nullopt;
  std::optional<UtcTime> t;
  // The unsigned test comes first because is_number_integer also holds for unsigned values.
  // Unsigned values above kMaxSeconds leave t empty before the int64 cast.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(UtcTime::kMaxSeconds)) t = UtcTime::from_unix(static_cast<std::int64_t>(u));
  } else if (v->is_number_integer()) {
    // Only negative values reach this branch, and from_unix rejects any below kMinSeconds.
    t = UtcTime::from_unix(v->get<std::int64_t>());
  } else {
    invalid_type(*v, "a unix timestamp in seconds");
  }
  // Out-of-range numbers fail as illegal timestamps; floats and other types have already failed as
  // invalid types.
  if (!t) throw JsonFailure{"value is not a legal timestamp"};
  return t;
}

}  // namespace

Result<Claims, std::string> Claims::from_json(std::string_view text) {
  auto doc = read_json(text, {"uid", "cid", "rid", "nsp", "adr", "ups", "sub", "aud", "exp", "nbf", "tgs", "tsp", "pid"});
  if (!doc) return Err(std::move(doc).error());
  const json& j = *doc;
  try {
    // Members are read in a fixed order and the first failure wins. Missing uid and rid are
    // checked last, so a badly typed later member is reported before a missing required one.
    if (!j.is_object()) invalid_type(j, "struct Claims");
    Claims c;
    const json* uid = member(j, "uid");
    // uid has no null case: a null uid is a type error.
    if (uid) c.uid = read_string(*uid);
    c.cid = read_opt_string(j, "cid");
    const json* rid = member(j, "rid");
    // A null rid is rejected as well, since neither a string nor an array matches it.
    if (rid) c.rid = read_one_or_many<std::string>(*rid, as_string);
    c.nsp = read_opt_string(j, "nsp");
    c.adr = read_opt_string(j, "adr");
    c.ups = read_opt_string(j, "ups");
    // Only "connect" is a subject and only "sfu" and "gateway" are audiences; any other string
    // fails the whole claim set.
    if (const json* v = member(j, "sub"); v && !v->is_null()) c.sub = read_one_or_many<Subject>(*v, as_subject);
    if (const json* v = member(j, "aud"); v && !v->is_null()) c.aud = read_one_or_many<Audience>(*v, as_audience);
    c.exp = read_timestamp(j, "exp");
    c.nbf = read_timestamp(j, "nbf");
    if (const json* v = member(j, "tgs"); v && !v->is_null()) {
      if (!v->is_array()) invalid_type(*v, "a sequence");
      std::vector<std::string> tags;
      tags.reserve(v->size());
      // Each tag must be a string; an empty array is kept as an empty list.
      for (const auto& item : *v) tags.push_back(read_string(item));
      c.tgs = std::move(tags);
    }
    c.tsp = read_timestamp(j, "tsp");
    if (const json* v = member(j, "pid"); v && !v->is_null()) {
      if (v->is_number_unsigned() || v->is_number_integer()) {
        // Whole numbers from 0 to 2^32 - 1 are accepted. A float is a type error, so 7.0 fails
        // even though it is whole.
        bool fits = v->is_number_unsigned() ? v->get<std::uint64_t>() <= 0xFFFFFFFFull
                                            : (v->get<std::int64_t>() >= 0 && v->get<std::int64_t>() <= 0xFFFFFFFFll);
        if (!fits) throw JsonFailure{"invalid value: integer `" + v->dump() + "`, expected u32"};
        c.pid = static_cast<std::uint32_t>(v->get<std::uint64_t>());
      } else {
        invalid_type(*v, "u32");
      }
    }
    if (!uid) throw JsonFailure{"missing field `uid`"};
    if (!rid) throw JsonFailure{"missing field `rid`"};
    return c;
  } catch (const JsonFailure& f) {
    // Every member error is placed after the last significant character, not at the member itself.
    return Err(f.what + end_position(text));
  }
}

namespace {

struct Header {
  Algorithm alg = Algorithm::None;
  std::optional<std::string> kid;
};

// alg is required and must be exactly "EdDSA" or "none". kid is optional, and null counts as
// absent.
Result<Header, std::string> read_header(std::string_view text) {
  auto doc = read_json(text, {"alg", "kid"});
  if (!doc) return Err(std::move(doc).error());
  const json& j = *doc;
  try {
    if (!j.is_object()) invalid_type(j, "struct Header");
    Header h;
    const json* alg = member(j, "alg");
    if (alg) {
      if (!alg->is_string()) invalid_type(*alg, "variant identifier");
      const auto& name = alg->get_ref<const std::string&>();
      if (name == "EdDSA") {
        h.alg = Algorithm::EdDSA;
      } else if (name == "none") {
        h.alg = Algorithm::None;
      } else {
        throw JsonFailure{"unknown variant `" + name + "`, expected `none` or `EdDSA`"};
      }
    }
    h.kid = read_opt_string(j, "kid");
    if (!alg) throw JsonFailure{"missing field `alg`"};
    return h;
  } catch (const JsonFailure& f) {
    return Err(f.what + end_position(text));
  }
}

// A JSON string literal: quotes, backslashes and control characters escaped,
// everything else (including non-ASCII bytes) written as is.
void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  // The view borrows the vector's storage and is valid only while the vector lives.
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// ---- claims checks ------------------------------------------------------------------------------

Result<void, TokenError> Claims::verify(Duration leeway, Audience audience, UtcTime now) const {
  // Checks run in the order subject, audience, not-before, expiry, and the first failure is
  // returned. An empty subject list fails; a single subject or a non-empty list passes.
  if (sub && sub->many && sub->values.empty()) return Err(TokenError::invalid_subject());
  if (aud && !aud->contains(audience)) return Err(TokenError::invalid_audience());
  if (nbf) {
    Duration early = *nbf - now;
    // Not-before fails only when nbf is more than leeway ahead. With a leeway of 60 s, an nbf 60 s
    // after now passes and one 61 s after now fails.
    if (early > leeway) return Err(TokenError::not_yet_valid(early));
  }
  if (exp) {
    Duration late = now - *exp;
    // Expiry fails once now is leeway or more past exp. With a leeway of 60 s, an exp 60 s ago
    // fails and one 59 s ago passes; with zero leeway a token expires exactly at exp.
    if (late >= leeway) return Err(TokenError::expired(late));
  }
  return {};
}

bool Claims::is_in_audience(Audience audience, bool if_absent) const {
  // if_absent decides the result for claim sets that have no aud at all.
  return aud ? aud->contains(audience) : if_absent;
}

std::optional<Uri> Claims::uri() const {
  if (!adr) return std::nullopt;
  return Uri::parse("https://" + *adr);
}

bool Claims::is_similar(const Claims& other) const {
  // Subjects are compared by shape only: both absent, both single, or both lists of equal length.
  // exp, nbf, tsp and pid are not compared.
  auto same_subject_shape = [](const std::optional<OneOrMany<Subject>>& a, const std::optional<OneOrMany<Subject>>& b) {
    if (!a || !b) return !a && !b;
    if (a->many != b->many) return false;
    return !a->many || a->values.size() == b->values.size();
  };
  return uid == other.uid && cid == other.cid && nsp == other.nsp && adr == other.adr && ups == other.ups &&
         rid == other.rid && same_subject_shape(sub, other.sub) && aud == other.aud && tgs == other.tgs;
}

// ---- verification modes ---------------------------------------------------------------------------

bool Verify::checks_signature() const {
  // Only SignatureOnly and Full check signatures. verify_claims below acts only for ClaimsOnly and
  // Full, so other modes accept any claims.
  return std::holds_alternative<SignatureOnly>(mode) || std::holds_alternative<Full>(mode);
}

Result<void, TokenError> Verify::verify_claims(const Claims& claims, UtcTime now) const {
  if (const auto* m = std::get_if<ClaimsOnly>(&mode)) return claims.verify(m->leeway, m->audience, now);
  if (const auto* m = std::get_if<Full>(&mode)) return claims.verify(m->leeway, m->audience, now);
  return {};
}

// ---- instants of signed tokens -------------------------------------------------------------------

Result<void, std::string> check_token_times(std::string_view payload) {
  // Reuses read_json to catch a repeated exp, nbf or tsp and excess nesting.
  auto read = read_json(payload, {"exp", "nbf", "tsp"});
  if (!read) {
    // Text that is not JSON is signed as it is; JSON that clients cannot read
    // (one of these claims twice, nesting too deep) is refused.
    if (json::accept(payload.begin(), payload.end())) return Err(std::move(read).error());
    return {};
  }
  const json& doc = *read;
  // Arrays, strings and other non-object documents carry no times to check.
  if (!doc.is_object()) return {};
  for (const char* name : {"exp", "nbf", "tsp"}) {
    auto it = doc.find(name);
    if (it == doc.end() || it->is_null()) continue;
    const json& v = *it;
    bool ok = false;
    // The unsigned test comes first, as is_number_integer also holds for unsigned values. Floats,
    // strings and booleans leave ok false.
    if (v.is_number_unsigned()) {
      ok = v.get<std::uint64_t>() <= static_cast<std::uint64_t>(kMaxTokenTime);
    } else if (v.is_number_integer()) {
      const auto i = v.get<std::int64_t>();
      ok = i >= kMinTokenTime && i <= kMaxTokenTime;
    }
    if (!ok) {
      return Err(fmt::format("`{}` must be a whole number of seconds from {} to {} (9999-12-31T23:59:59Z), not {}",
                             name, kMinTokenTime, kMaxTokenTime,
                             v.dump(-1, ' ', false, json::error_handler_t::replace)));
    }
  }
  return {};
}

// ---- tokens ------------------------------------------------------------------------------------------

std::string Token::sign(std::optional<std::string_view> kid, const SigningKey& key,
                        std::span<const std::uint8_t> payload) {
  // The header is written by hand so its bytes are fixed, with alg first and then kid when given.
  // With no Ed25519 key the header is {"alg":"none"}, the signature part is empty and the token
  // ends in a dot.
  const Ed25519KeyPair* kp = key.ed25519_key();
  std::string header = "{\"alg\":";
  append_json_string(header, kp ? "EdDSA" : "none");
  if (kid) {
    header += ",\"kid\":";
    append_json_string(header, *kid);
  }
  header += '}';
  std::string text = base64::encode_url_safe(header);
  text += '.';
  text += base64::encode_url_safe(payload);
  std::string signature;
  if (kp) {
    // The signature covers the encoded header, the dot and the encoded payload: exactly the text
    // before the second dot.
    auto sig = kp->sign({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    signature = base64::encode_url_safe(sig);
  }
  text += '.';
  text += signature;
  return text;
}

Result<Token, TokenError> Token::parse(std::string text, const Verify& verify, std::optional<UtcTime> now) {
  const std::string_view t = text;
  // At least two dots are needed. The header ends at the first dot and the signature starts after
  // the last, so any dots between them belong to the payload part.
  const std::size_t last = t.rfind('.');
  if (last == std::string_view::npos) return Err(TokenError::malformed());
  const std::size_t first = t.find('.');
  if (first == last) return Err(TokenError::malformed());
  const std::string_view header_part = t.substr(0, first);
  const std::string_view payload_part = t.substr(first + 1, last - first - 1);
  const std::string_view signature_part = t.substr(last + 1);
  // signing_input is everything before the last dot, the same text that Token::sign signs.
  const std::string_view signing_input = t.substr(0, last);

  // The header is decoded and read in every mode, so a bad header fails even when signatures are
  // not checked.
  auto header_bytes = base64::decode_url_safe(header_part);
  if (!header_bytes) return Err(TokenError::bad_base64(header_bytes.error()));
  auto header = read_header(as_text(*header_bytes));
  if (!header) return Err(TokenError::bad_json(std::move(header).error()));

  if (verify.checks_signature()) {
    bool allow_unsigned = false;
    const KeySet* keys = nullptr;
    if (const auto* m = std::get_if<Verify::SignatureOnly>(&verify.mode)) {
      allow_unsigned = m->allow_unsigned;
      keys = m->keys;
    } else if (const auto* m = std::get_if<Verify::Full>(&verify.mode)) {
      allow_unsigned = m->allow_unsigned;
      keys = m->keys;
    }
    // The signature part is decoded before alg is examined, so invalid base64 there also fails an
    // unsigned token.
    auto signature = base64::decode_url_safe(signature_part);
    if (!signature) return Err(TokenError::bad_base64(signature.error()));
    if (header->alg == Algorithm::EdDSA) {
      // A missing kid, a missing key set, an unknown kid or a key that is not Ed25519 each report
      // an unknown key id.
      if (!header->kid || !keys) return Err(TokenError::unknown_key_id());
      auto it = keys->find(*header->kid);
      if (it == keys->end()) return Err(TokenError::unknown_key_id());
      const Ed25519KeyPair* kp = it->second.ed25519_key();
      if (!kp) return Err(TokenError::unknown_key_id());
      if (!ed25519_verify(kp->public_key,
                          {reinterpret_cast<const std::uint8_t*>(signing_input.data()), signing_input.size()},
                          *signature))
        return Err(TokenError::invalid_signature());
    } else if (!allow_unsigned) {
      // A non-EdDSA header is refused unless unsigned tokens are allowed; when they are, its
      // signature bytes are ignored.
      return Err(TokenError::unsupported_algorithm());
    }
  }

  // In checking modes the payload is decoded only after the signature has passed.
  auto payload_bytes = base64::decode_url_safe(payload_part);
  if (!payload_bytes) return Err(TokenError::bad_base64(payload_bytes.error()));
  auto claims = Claims::from_json(as_text(*payload_bytes));
  if (!claims) return Err(TokenError::bad_json(std::move(claims).error()));

  // now is taken from the clock only when the caller gave none, and only after the claims have
  // been read.
  if (auto checked = verify.verify_claims(*claims, now ? *now : UtcTime::now()); !checked)
    return Err(std::move(checked).error());

  Token token;
  token.claims = std::move(claims).value();
  token.kid = std::move(header->kid);
  // The token keeps the original text. The views above point into it, so it is moved only at the
  // very end.
  token.text = std::move(text);
  return token;
}

}  // namespace velk::protocol
