// Positions: where a sender is on one channel, in signed 32-bit fixed point with 4 fraction
// bits (resolution 1/16, range -2^27 to 2^27 - 1/16).
#pragma once

#include <cstdint>

#include "protocol/types.hpp"
#include "util/result.hpp"

namespace velk::protocol {

struct Fixed {
  std::int32_t bits = 0;  // the value times 16

  constexpr float to_f32() const noexcept { return static_cast<float>(bits) / 16.0f; }
  constexpr double to_f64() const noexcept { return static_cast<double>(bits) / 16.0; }
  constexpr auto operator<=>(const Fixed&) const = default;
};

// Why a coordinate could not be converted: "NaN" or "infinite".
struct PositionError {
  enum class Kind { NaN, Infinite } kind;
  const char* message() const noexcept { return kind == Kind::NaN ? "NaN" : "infinite"; }
  bool operator==(const PositionError&) const = default;
};

// Converts a float to fixed point: times 16, rounded to nearest with ties to even, taken
// modulo 2^32 as a two's-complement value (out-of-range values wrap around).
Result<Fixed, PositionError> to_fixed(float value) noexcept;

struct Position {
  Fixed x, y, z;
  Channel channel;

  static Result<Position, PositionError> create(Channel channel, float x, float y, float z) noexcept;
  static constexpr Position origin(Channel channel) noexcept { return Position{{}, {}, {}, channel}; }

  // Squared distance on the raw coordinates, as fixed point with 4 fraction bits: the
  // differences saturate at the 32-bit limits, the sum of squares at 2^63 - 1, and the result
  // at its maximum (raw 0x7FFFFFFF).
  Fixed squared_distance_to(const Position& other) const noexcept;

  constexpr bool operator==(const Position&) const = default;
};

}  // namespace velk::protocol
