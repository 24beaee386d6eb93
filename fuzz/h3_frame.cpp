// HTTP/3 frame decoding over arbitrary bytes split into arbitrary chunks:
// whole and chunked decoding must agree, and consumed bytes never exceed the input.
#include "transport/frame.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace velk::transport;

namespace {
std::string outcome(BufferChain& chain, std::size_t& consumed) {
  Cursor c(chain);
  auto r = Frame::decode(c);
  consumed = c.consumed();
  if (r) {
    std::vector<std::uint8_t> re;
    r->encode(re);
    return r->debug();
  }
  return r.error().debug();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::size_t split = data[0];
  ++data;
  --size;
  BufferChain whole;
  whole.push(Bytes::copy(data, size));
  BufferChain pieces;
  std::size_t step = split % 7 + 1;
  for (std::size_t off = 0; off < size; off += step) pieces.push(Bytes::copy(data + off, std::min(step, size - off)));
  std::size_t a = 0, b = 0;
  std::string x = outcome(whole, a), y = outcome(pieces, b);
  if (x != y || a != b || a > size) std::abort();
  return 0;
}
