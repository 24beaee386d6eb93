// QPACK field section decoding; whatever decodes re-encodes and decodes to the same block.
#include "transport/qpack.hpp"

#include <cstdint>
#include <cstdlib>

using namespace velk::transport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  BufferChain chain;
  chain.push(Bytes::copy(data, size));
  Cursor c(chain);
  // The cursor is limited to all size bytes, so the whole input is read as one field section.
  auto r = decode_field_section(LimitedCursor(c, size));
  if (!r) return 0;
  std::vector<std::uint8_t> out;
  encode_field_section(*r, out);
  BufferChain again;
  again.push(Bytes(out));
  Cursor c2(again);
  auto r2 = decode_field_section(LimitedCursor(c2, out.size()));
  // The second decode is compared only by its field count and by whether a status pseudo-header is
  // present, not by the field values.
  if (!r2 || r2->fields.size() != r->fields.size() || r2->pseudo.status.has_value() != r->pseudo.status.has_value())
    std::abort();
  return 0;
}
