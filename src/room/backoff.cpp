#include "room/backoff.hpp"

#include "protocol/random.hpp"

#include <cmath>
#include <limits>

namespace velk::room {

double TieredBackoff::tier_seconds(std::uint64_t tier) {
  static const double kDelays[] = {0.0, 0.1, 0.2, 0.2, 0.5, 1.0, 2.0};
  return kDelays[tier > kMaxTier ? kMaxTier : tier];
}

std::chrono::nanoseconds TieredBackoff::get_delay(Clock::time_point now, float r) {
  using namespace std::chrono;
  const nanoseconds elapsed = now > last_ ? duration_cast<nanoseconds>(now - last_) : nanoseconds(0);
  // Whole 5-second periods, computed in single precision and truncated.
  const float periods_f = static_cast<float>(elapsed.count()) / 5e9f;
  std::uint64_t periods;
  if (!(periods_f >= 0.0f)) {
    periods = 0;
  } else if (periods_f >= 18446744073709551615.0f) {
    periods = std::numeric_limits<std::uint64_t>::max();
  } else {
    periods = static_cast<std::uint64_t>(periods_f);
  }
  const std::uint64_t raised = tier_ + 1 < kMaxTier ? tier_ + 1 : kMaxTier;
  tier_ = raised > periods ? raised - periods : 0;
  const double seconds = tier_seconds(tier_) * (0.9 + 0.2 * static_cast<double>(r));
  const nanoseconds delay(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
  last_ = now + delay;
  return delay;
}

std::chrono::nanoseconds TieredBackoff::get_delay() { return get_delay(Clock::now(), protocol::random_f32()); }

bool should_contact_sfu(std::uint64_t sfu_attempts, const protocol::Claims& claims) {
  using protocol::Audience;
  if (sfu_attempts >= 3 && claims.is_in_audience(Audience::Gateway, true)) return false;
  if (!claims.is_in_audience(Audience::Sfu, false)) return false;
  if (!claims.cid) return false;
  if (!claims.uri()) return false;
  return true;
}

}  // namespace velk::room
