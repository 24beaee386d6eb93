// Fuzzes access key parsing. An accepted key must be the canonical text of
// 33 bytes with version 1 and a matching checksum, have a 12-character key id,
// and sign tokens that verify under its own key id.
#include "protocol/base64.hpp"
#include "protocol/token.hpp"

#include <cstdlib>
#include <string>

using namespace velk::protocol;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto key = AccessKey::parse(text);
  if (!key.ok()) {
    check(key.error().kind == TokenError::Kind::Malformed || key.error().kind == TokenError::Kind::Base64);
    check(!key.error().message().empty());
    return 0;
  }
  check(text.size() == 44);
  auto raw = base64::decode_standard(text);
  check(raw.ok() && raw->size() == 33 && (*raw)[0] == 1);
  check(crc8_nrsc5(std::span<const std::uint8_t>(*raw).subspan(1, 31)) == (*raw)[32]);
  check(key->key_id.size() == 12 && key->key_id[0] == 'A');

  const KeySet keys{{key->key_id, key->signing_key}};
  std::string token = Token::sign(key->key_id, key->signing_key, R"({"uid":"u","rid":"r"})");
  check(Token::parse(token, Verify::SignatureOnly{false, &keys}).ok());
  return 0;
}
