/*
 * Implements the random sources on top of getrandom(2): byte filling, little-endian integer draws,
 * a scaled float, the identifier text and the seed for MCG31.
 */
#include "protocol/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace velk::protocol {

void SystemRandom::fill(std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may return fewer bytes than asked for or be interrupted. The loop therefore
    // resumes at the first unfilled byte and retries on EINTR.
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("unable to source randomness");
    }
    done += static_cast<std::size_t>(n);
  }
}

std::uint32_t SystemRandom::next_u32() const {
  std::uint8_t b[4];
  fill(b);
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
         std::uint32_t{b[3]} << 24;
}

std::uint64_t SystemRandom::next_u64() const {
  std::uint8_t b[8];
  fill(b);
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

float random_f32() {
  // Conversion rounds to nearest, ties to even; the scale is exact.
  return static_cast<float>(RANDOM.next_u32()) * 0x1p-32f;
}

std::string random_uuid_v4() {
  std::uint8_t b[16];
  RANDOM.fill(b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0xB0) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x40) | 0x80);
  auto le = [&](int at, int n) {
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[at + i];
    return v;
  };
  char text[38];
  // The 16 bytes are read as six little-endian groups of 4, 2, 2, 2, 2 and 4 bytes. text holds the
  // 37 characters plus the terminator.
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%04X-%08X", le(0, 4), le(4, 2), le(6, 2),
                le(8, 2), le(10, 2), le(12, 4));
  return std::string(text, 37);
}

MCG31 MCG31::create() {
  const std::uint64_t r1 = RANDOM.next_u64();
  const std::uint64_t r2 = RANDOM.next_u64();
  MCG31 g;
  // The increment is the high half of one draw with its low bit forced on. The start value is the
  // top 31 bits of another draw.
  g.increment = static_cast<std::uint32_t>(r1 >> 32) | 1u;
  g.value = static_cast<std::uint32_t>(r2 >> 33);
  return g;
}

}  // namespace velk::protocol
