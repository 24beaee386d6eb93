// Decodes arbitrary bytes as every room message, and the same bytes as JSON text into a Call.
// Whatever decodes must encode and decode again to an equal value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/api.hpp"

using namespace velk::protocol;
using namespace velk::protocol::api;

namespace {

template <class T>
void round_trip(ByteView in) {
  auto v = T::decode_msgpack(in);
  if (!v) return;
  auto again = T::decode_msgpack(v->encode());
  if (!again) std::abort();
  // Structured user data holding floats such as NaN cannot compare equal to itself; compare
  // the encodings instead.
  if (again->encode() != v->encode()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView in(data, size);
  round_trip<BidiHello>(in);
  round_trip<BidiHelloResponse>(in);
  round_trip<UniHello>(in);
  round_trip<HelloSocket>(in);
  round_trip<Call>(in);
  round_trip<HelloRoom>(in);
  auto c = Call::from_json_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (c) {
    auto again = Call::decode_msgpack(c->encode());
    if (!again || again->encode() != c->encode()) std::abort();
  }
  return 0;
}
