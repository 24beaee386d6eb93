/*
 * Formats Duration values as ISO 8601 text and reads the wall clock into a UtcTime. A negative
 * duration prints as a sign followed by its magnitude.
 */
#include "protocol/duration.hpp"

#include <ctime>

namespace velk::protocol {

std::string Duration::to_string() const {
  // The magnitude is computed in unsigned arithmetic so that the most negative
  // value prints too.
  const bool negative = secs_ < 0;
  std::uint64_t abs_secs;
  std::int32_t abs_nanos;
  if (!negative) {
    abs_secs = static_cast<std::uint64_t>(secs_);
    abs_nanos = nanos_;
  } else if (nanos_ == 0) {
    abs_secs = std::uint64_t{0} - static_cast<std::uint64_t>(secs_);
    abs_nanos = 0;
  } else {
    // A negative value with a fraction borrows one second back: -0.5 s, held as -1 s + 500000000
    // ns, gives 0 s and 500000000 ns and prints "-PT0.5S".
    abs_secs = static_cast<std::uint64_t>(-(secs_ + 1));
    abs_nanos = static_cast<std::int32_t>(kNanosPerSecond - nanos_);
  }
  std::string out = negative ? "-P" : "P";
  if (abs_secs == 0 && abs_nanos == 0) return out + "0D";
  out += 'T';
  out += std::to_string(abs_secs);
  if (abs_nanos > 0) {
    std::string frac = std::to_string(abs_nanos);
    // Pads the fraction to nine digits before trailing zeros are stripped: 5000000 ns becomes
    // "005000000", then ".005".
    frac.insert(0, 9 - frac.size(), '0');
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'S';
  return out;
}

UtcTime UtcTime::now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return UtcTime(Duration::from_parts(ts.tv_sec, ts.tv_nsec));
}

}  // namespace velk::protocol
