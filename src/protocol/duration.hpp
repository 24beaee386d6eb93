// Signed durations and UTC instants with nanosecond resolution, wide enough
// for every calendar date of a token's timestamps.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace velk::protocol {

// A signed span of time: whole seconds plus a nanosecond part in [0, 1e9).
// -0.5 s is held as -1 s + 500000000 ns.
class Duration {
 public:
  constexpr Duration() = default;

  static constexpr Duration seconds(std::int64_t s) { return Duration(s, 0); }
  static constexpr Duration milliseconds(std::int64_t ms) { return from_parts(ms / 1000, (ms % 1000) * 1000000); }
  // Any seconds and nanoseconds, normalised.
  static constexpr Duration from_parts(std::int64_t secs, std::int64_t nanos) {
    secs += nanos / kNanosPerSecond;
    nanos %= kNanosPerSecond;
    if (nanos < 0) {
      nanos += kNanosPerSecond;
      secs -= 1;
    }
    return Duration(secs, static_cast<std::int32_t>(nanos));
  }

  constexpr std::int64_t secs() const { return secs_; }
  constexpr std::int32_t nanos() const { return nanos_; }
  constexpr bool is_zero() const { return secs_ == 0 && nanos_ == 0; }

  constexpr Duration operator-() const { return from_parts(-secs_, -std::int64_t{nanos_}); }
  friend constexpr Duration operator+(Duration a, Duration b) {
    return from_parts(a.secs_ + b.secs_, std::int64_t{a.nanos_} + b.nanos_);
  }
  friend constexpr Duration operator-(Duration a, Duration b) {
    return from_parts(a.secs_ - b.secs_, std::int64_t{a.nanos_} - b.nanos_);
  }
  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;

  // ISO 8601: "-" when negative, "P", then "0D" for zero, otherwise "T",
  // the whole seconds, "." and the fraction without trailing zeros when it is
  // not zero, and "S". 90.5 s prints "PT90.5S".
  std::string to_string() const;

 private:
  static constexpr std::int64_t kNanosPerSecond = 1000000000;
  constexpr Duration(std::int64_t s, std::int32_t n) : secs_(s), nanos_(n) {}
  std::int64_t secs_ = 0;
  std::int32_t nanos_ = 0;
};

inline std::string to_string(const Duration& d) { return d.to_string(); }

// A UTC instant between the first day of the year -262144 and the last second
// of the year 262143, counted from 1970-01-01T00:00:00Z.
class UtcTime {
 public:
  static constexpr std::int64_t kMinSeconds = -8334632937600;  // -262144-01-01T00:00:00Z
  static constexpr std::int64_t kMaxSeconds = 8210298412799;   // 262143-12-31T23:59:59Z

  constexpr UtcTime() = default;

  // Absent outside the calendar range or when nanos is not below 1e9.
  static constexpr std::optional<UtcTime> from_unix(std::int64_t secs, std::uint32_t nanos = 0) {
    if (secs < kMinSeconds || secs > kMaxSeconds || nanos >= 1000000000u) return std::nullopt;
    return UtcTime(Duration::from_parts(secs, nanos));
  }
  static UtcTime now();

  constexpr std::int64_t unix_seconds() const { return since_epoch_.secs(); }
  constexpr std::int32_t subsec_nanos() const { return since_epoch_.nanos(); }

  friend constexpr Duration operator-(UtcTime a, UtcTime b) { return a.since_epoch_ - b.since_epoch_; }
  friend constexpr auto operator<=>(const UtcTime&, const UtcTime&) = default;

 private:
  constexpr explicit UtcTime(Duration d) : since_epoch_(d) {}
  Duration since_epoch_;
};

}  // namespace velk::protocol
