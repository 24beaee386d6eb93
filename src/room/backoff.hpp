// The room's tiered back-off between connect attempts, and the rules that
// decide where an attempt goes and when the connect phase gives up.
#pragma once

#include "protocol/token.hpp"

#include <chrono>
#include <cstdint>
#include <string>

namespace velk::room {

class TieredBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint64_t kMaxTier = 6;

  // The first attempt waits nothing: `last` starts 5 seconds before creation.
  explicit TieredBackoff(Clock::time_point created) : last_(created - std::chrono::seconds(5)) {}

  // The delay before the next attempt, with the jitter factor r in [0, 1).
  std::chrono::nanoseconds get_delay(Clock::time_point now, float r);
  // The same at the current instant with a random jitter.
  std::chrono::nanoseconds get_delay();

  std::uint64_t tier() const { return tier_; }
  // Delay of a tier in seconds, without jitter.
  static double tier_seconds(std::uint64_t tier);

 private:
  std::uint64_t tier_ = 0;
  Clock::time_point last_;
};

// What a failed attempt cycle reports.
struct ConnectFailure {
  std::string message;
  std::uint64_t runs = 0;
  std::uint64_t hard_failures = 0;
};

// The initial phase gives up on the first hard failure or the third failed
// run; a reconnect phase on the third hard failure only.
inline bool should_give_up(bool initial, const ConnectFailure& f) {
  return initial ? (f.hard_failures != 0 || f.runs >= 3) : f.hard_failures >= 3;
}

// Whether the next attempt goes straight to the room server named by the token.
bool should_contact_sfu(std::uint64_t sfu_attempts, const protocol::Claims& claims);

}  // namespace velk::room
