// VelkTokenGenerator: holds one access key and signs token payloads with it.
#include "protocol/base64.hpp"
#include "protocol/token.hpp"
#include "python/bindings.hpp"
#include "python/common.hpp"

#include <pybind11/stl.h>

#include <string>

namespace velk::python {

namespace {

namespace proto = velk::protocol;

// Immutable after creation.
struct TokenGenerator {
  // Kept next to the parsed key so that the `access_key` property returns the text unchanged.
  std::string access_key;  // exactly as given, never normalised
  proto::AccessKey key;
};

// Every access key failure raises with the same "invalid access key: " prefix followed by the
// token error's message.
[[noreturn]] void throw_access_key_error(const proto::TokenError& e) {
  throw_velk("invalid access key: " + e.message());
}

TokenGenerator make_generator(std::string text) {
  auto key = proto::AccessKey::parse(text);
  // An invalid text raises before a generator exists, so every TokenGenerator holds a successfully
  // parsed key.
  if (!key) throw_access_key_error(key.error());
  return TokenGenerator{std::move(text), std::move(key).value()};
}

std::string public_key_text(const TokenGenerator& g) {
  // Only an Ed25519 signing key has a public key here; any other algorithm raises an access key
  // error each time public_key is read.
  const auto* kp = g.key.signing_key.ed25519_key();
  if (!kp) throw_access_key_error(proto::TokenError::unsupported_algorithm());
  return proto::base64::encode_url_safe(kp->public_key);
}

#ifdef VELK_TEST_HOOKS
// Test builds only: parses a token with a chosen verification mode so that
// tokens signed elsewhere can be checked from Python. `keys` maps key ids to
// access key texts; the result holds the claims as JSON text and the kid.
py::dict test_parse(const std::string& token, const std::string& mode, const py::dict& keys, bool allow_unsigned,
                    const std::string& audience, std::int64_t leeway_seconds, std::optional<std::int64_t> now) {
  proto::KeySet key_set;
  // Each entry is parsed like from_access_key; one invalid access key aborts the whole parse.
  for (auto item : keys) {
    auto key = proto::AccessKey::parse(item.second.cast<std::string>());
    if (!key) throw_access_key_error(key.error());
    key_set.emplace(item.first.cast<std::string>(), key->signing_key);
  }
  // Any audience text other than "gateway", the default "sfu" included, selects Sfu.
  const auto aud = audience == "gateway" ? proto::Audience::Gateway : proto::Audience::Sfu;
  const auto leeway = proto::Duration::seconds(leeway_seconds);
  // The key set is referenced by pointer from the Verify value; both are locals that live until
  // the parse below returns.
  proto::Verify verify;
  if (mode == "skip") {
    verify = proto::Verify::Skip{};
  } else if (mode == "claims") {
    verify = proto::Verify::ClaimsOnly{aud, leeway};
  } else if (mode == "signature") {
    verify = proto::Verify::SignatureOnly{allow_unsigned, &key_set};
  } else if (mode == "full") {
    verify = proto::Verify::Full{aud, leeway, allow_unsigned, &key_set};
  } else {
    throw py::value_error("unknown mode");
  }
  std::optional<proto::UtcTime> at;
  if (now) {
    // Seconds that UtcTime cannot represent give an empty result and raise ValueError; without
    // `now`, `at` stays empty.
    at = proto::UtcTime::from_unix(*now);
    if (!at) throw py::value_error("now out of range");
  }
  auto parsed = proto::Token::parse(token, verify, at);
  if (!parsed) throw_velk(parsed.error().message());
  py::dict out;
  out["uid"] = parsed->claims.uid;
  const auto& rid = parsed->claims.rid;
  // A many-valued rid comes back as a list of strings, otherwise as its first value as a plain
  // string.
  if (rid.many) {
    out["rid"] = py::cast(rid.values);
  } else {
    out["rid"] = rid.values.front();
  }
  // A missing kid or exp becomes None; exp is given as Unix seconds.
  out["kid"] = parsed->kid ? py::cast(*parsed->kid) : py::none();
  out["exp"] = parsed->claims.exp ? py::cast(parsed->claims.exp->unix_seconds()) : py::none();
  return out;
}
#endif

}  // namespace

void register_token_generator(py::module_& m) {
  // The docstrings carry the signature lines themselves.
  py::options options;
  // Stops pybind11 from prepending its own signatures, because each docstring starts with a
  // "name(args)\n--\n\n" line of its own.
  options.disable_function_signatures();

  // No constructor is bound, so instances come only from the static methods below.
  py::class_<TokenGenerator> cls(m, "VelkTokenGenerator",
                                 "Holds one access key, reports its key id and public key, and signs token "
                                 "payloads with it. Instances come from from_access_key() or generate().");
  cls.def_static(
         "from_access_key",
         [](const py::str& access_key) { return make_generator(std::string(access_key)); }, py::arg("access_key"),
         "from_access_key(access_key)\n--\n\n"
         "Creates a generator from an access key text (44 characters). Raises VelkError for an invalid key.")
      .def_static(
          "generate", [] { return make_generator(proto::AccessKey::create()); },
          "generate()\n--\n\nCreates a generator holding a freshly created access key.")
      .def_property_readonly(
          "access_key", [](const TokenGenerator& g) { return g.access_key; },
          "The access key text, exactly as given.")
      .def_property_readonly(
          "key_id", [](const TokenGenerator& g) { return g.key.key_id; },
          "The key id (12 characters) that names this key in token headers.")
      .def_property_readonly("public_key", &public_key_text,
                             "The Ed25519 public key, URL-safe base64 without padding (43 characters).")
      .def(
          "sign",
          [](const TokenGenerator& g, const py::str& payload) {
            std::string bytes(payload);
            // Time claims are checked before anything is signed; a failure raises with the
            // checker's message after "invalid token claims: ".
            if (auto checked = proto::check_token_times(bytes); !checked)
              throw_velk("invalid token claims: " + checked.error());
            // The payload text is signed as given, under this generator's key id.
            return proto::Token::sign(g.key.key_id, g.key.signing_key, bytes);
          },
          py::arg("payload"),
          "sign($self, payload)\n--\n\n"
          "Signs the payload text (used verbatim, normally JSON claims) and returns the token.\n\n"
          "In a JSON object payload, `exp`, `nbf` and `tsp` (when present and not null) must be\n"
          "whole seconds since 1970 from 0 to 253402300799 (9999-12-31T23:59:59Z); anything else\n"
          "raises VelkError \"invalid token claims: ...\" naming the claim and the value.");
#ifdef VELK_TEST_HOOKS
  // Defaults: no unsigned tokens, audience "sfu", leeway 0, and no fixed `now`.
  cls.def_static("_parse", &test_parse, py::arg("token"), py::arg("mode"), py::arg("keys"),
                 py::arg("allow_unsigned") = false, py::arg("audience") = "sfu", py::arg("leeway") = 0,
                 py::arg("now") = py::none());
#endif
}

}  // namespace velk::python
