// The HPACK Huffman decoder over arbitrary input.
#include "transport/qpack.hpp"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = velk::transport::huffman_decode(data, size);
  // Every symbol takes at least 5 bits.
  if (r && r->size() > size * 8 / 5) std::abort();
  return 0;
}
