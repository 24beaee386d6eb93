/*
 * Converts float coordinates to 1/16 fixed point and measures squared distances between positions
 * without overflowing 64-bit arithmetic. Position::create converts the axes in turn and returns
 * the first error it meets.
 */
#include "protocol/position.hpp"

#include <cmath>
#include <limits>

namespace velk::protocol {

Result<Fixed, PositionError> to_fixed(float value) noexcept {
  if (std::isnan(value)) return Err(PositionError{PositionError::Kind::NaN});
  if (std::isinf(value)) return Err(PositionError{PositionError::Kind::Infinite});
  // Exact in double: a float times 16 needs no more than 24 significant bits.
  const double scaled = static_cast<double>(value) * 16.0;
  // Round half to even, independent of the current rounding mode.
  double r = std::floor(scaled);
  const double diff = scaled - r;
  // Ties round to even: 0.03125 scales to 0.5 and stays 0, while 0.09375 scales to 1.5 and becomes
  // 2.
  if (diff > 0.5 || (diff == 0.5 && std::fmod(r, 2.0) != 0.0)) r += 1.0;
  // Wrap modulo 2^32 (fmod is exact).
  double m = std::fmod(r, 4294967296.0);
  // fmod keeps the sign of r, so negatives are moved into [0, 2^32): -1.0 scales to -16, becomes
  // 4294967280 and reads back as bits -16.
  if (m < 0) m += 4294967296.0;
  const auto u = static_cast<std::uint32_t>(m);
  return Fixed{static_cast<std::int32_t>(u)};
}

Result<Position, PositionError> Position::create(Channel channel, float x, float y, float z) noexcept {
  auto fx = to_fixed(x);
  if (!fx) return Err(fx.error());
  auto fy = to_fixed(y);
  if (!fy) return Err(fy.error());
  auto fz = to_fixed(z);
  if (!fz) return Err(fz.error());
  return Position{*fx, *fy, *fz, channel};
}

namespace {

std::int64_t sat_diff(std::int32_t a, std::int32_t b) noexcept {
  const std::int64_t d = std::int64_t{a} - std::int64_t{b};
  constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
  return d < lo ? lo : d > hi ? hi : d;
}

std::int64_t sat_add(std::int64_t a, std::int64_t b) noexcept {
  // Both are squares, so never negative.
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  return a > max - b ? max : a + b;
}

}  // namespace

Fixed Position::squared_distance_to(const Position& other) const noexcept {
  const std::int64_t dx = sat_diff(x.bits, other.x.bits);
  const std::int64_t dy = sat_diff(y.bits, other.y.bits);
  const std::int64_t dz = sat_diff(z.bits, other.z.bits);
  const std::int64_t s = sat_add(sat_add(dx * dx, dy * dy), dz * dz);
  // Each squared difference carries a scale of 256, so dividing by 16 restores the 4 fraction
  // bits. The sum is never negative, so the division truncates downward.
  const std::int64_t r = s / 16;
  return Fixed{static_cast<std::int32_t>(r > 0x7FFFFFFF ? 0x7FFFFFFF : r)};
}

}  // namespace velk::protocol
