// Decoder push with arbitrary bytes, then a pop: malformed datagrams must be
// refused with an error value, never crash or corrupt the decoder.
#include "audio/decoder.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto decoder = std::move(velk::audio::Decoder::create(44100, false, std::nullopt)).value();
  static std::vector<float> out(441);
  // As received, and behind the zero prefix byte so the datagram parser sees it too.
  (void)decoder.push(std::span<const std::uint8_t>(data, size));
  std::vector<std::uint8_t> prefixed(size + 1, 0);
  if (size) std::copy(data, data + size, prefixed.begin() + 1);
  (void)decoder.push(prefixed);
  (void)decoder.pop(out);
  return 0;
}
