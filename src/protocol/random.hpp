// Random sources: the operating system's generator, a uniform float, the 37-character
// identifier text, and a cheap 31-bit congruential generator for effect ids.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace velk::protocol {

// The process-wide system random source. Stateless: fills buffers from getrandom(2),
// waiting until the kernel generator is seeded. Usable from any thread. A failure of the
// operating system's source throws std::runtime_error("unable to source randomness"); no
// caller is expected to handle it.
class SystemRandom {
 public:
  void fill(std::span<std::uint8_t> out) const;
  std::uint32_t next_u32() const;  // 4 bytes, little-endian
  std::uint64_t next_u64() const;  // 8 bytes, little-endian
};

inline constexpr SystemRandom RANDOM{};

// A float in [0, 1] (both ends included: the 128 largest draws round to 1.0).
float random_f32();

// 37 upper-case hexadecimal digits and dashes in groups 8-4-4-4-4-8, from 16 random bytes with
// the version and variant bits set; the groups are little-endian readings of the bytes.
std::string random_uuid_v4();

// Multiplicative congruential generator modulo 2^31 with an odd increment.
struct MCG31 {
  std::uint32_t increment = 1;  // always odd
  std::uint32_t value = 0;      // always below 2^31

  static MCG31 create();  // freshly seeded from RANDOM
  std::uint32_t next() noexcept {
    value = (value * 20501397u + increment) & 0x7FFFFFFFu;
    return value;
  }
};

}  // namespace velk::protocol
