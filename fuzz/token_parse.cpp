// Fuzzes token parsing in every verification mode, the claims reader and the
// base64 decoders. Besides crashes it checks that a parse accepted with
// signature or claims checks is also accepted without them, and that every
// accepted base64 text is the canonical encoding of what it decodes to.
#include "protocol/base64.hpp"
#include "protocol/token.hpp"

#include <cstdlib>
#include <string>

using namespace velk::protocol;

namespace {

const AccessKey& fixed_key() {
  static const AccessKey key = *AccessKey::parse("AQECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9c");
  return key;
}

void check(bool ok) {
  if (!ok) std::abort();
}

void check_base64(std::string_view text) {
  for (auto alphabet : {base64::Alphabet::Standard, base64::Alphabet::UrlSafe}) {
    for (bool pad : {true, false}) {
      auto r = base64::decode(text, alphabet, pad ? base64::Padding::Canonical : base64::Padding::None);
      if (r.ok()) check(base64::encode(*r, alphabet, pad) == text);
      else check(!r.error().message().empty());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  static const KeySet keys{{fixed_key().key_id, fixed_key().signing_key}, {"none", SigningKey::none()}};
  const UtcTime now = *UtcTime::from_unix(1700000000);

  auto skip = Token::parse(text, Verify::Skip{}, now);
  auto claims = Token::parse(text, Verify::ClaimsOnly{Audience::Sfu, Duration::seconds(30)}, now);
  auto sig = Token::parse(text, Verify::SignatureOnly{true, &keys}, now);
  auto full = Token::parse(text, Verify::Full{Audience::Gateway, Duration::seconds(-5), false, &keys}, now);
  if (claims.ok() || sig.ok()) check(skip.ok());
  if (full.ok()) check(sig.ok() && skip.ok());
  for (const auto* r : {&skip, &claims, &sig, &full}) {
    if (r->ok()) {
      const Claims& c = (*r)->claims;
      check(c.is_similar(c));
      (void)c.uri();
      (void)c.is_in_audience(Audience::Sfu, true);
      check((*r)->text == text);
    } else {
      check(!r->error().message().empty());
    }
  }

  auto direct = Claims::from_json(text);
  if (direct.ok()) {
    check(direct->is_similar(*direct));
    (void)direct->verify(Duration(), Audience::Sfu, now);
  }
  check_base64(text);
  return 0;
}
