#pragma once

// Instants with a zone offset, their RFC 3339 text, and console clock stamps.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vesk::base {

using SysTime = std::chrono::system_clock::time_point;

// An instant with nanosecond precision together with the zone offset it is shown in. The
// default value is the zero time (0001-01-01T00:00:00Z), which stands for "no time".
class Time {
 public:
  // The zero time.
  Time() = default;

  // The instant `unix_seconds` + `nanos` (normalised into [0, 1e9)) after the Unix epoch, shown
  // at `offset_seconds` east of UTC.
  Time(std::int64_t unix_seconds, std::int64_t nanos, std::int32_t offset_seconds = 0);

  // The instant `t` shown in UTC.
  static Time from_utc(SysTime t);

  // True for the zero time (at any offset, as long as it is that instant).
  bool is_zero() const;

  // Whole seconds since the Unix epoch (floor).
  std::int64_t unix_seconds() const { return unix_seconds_; }
  // Nanoseconds past unix_seconds(), in [0, 1e9).
  std::int32_t nanos() const { return nanos_; }
  // Zone offset in seconds east of UTC.
  std::int32_t offset_seconds() const { return offset_seconds_; }

  // The same instant shown in UTC.
  Time utc() const { return {unix_seconds_, nanos_, 0}; }

  // The instant on the system clock, saturated to its range.
  SysTime to_sys() const;

  // Instant comparisons, ignoring the offsets.
  bool equal(const Time& other) const;
  bool before(const Time& other) const;
  bool after(const Time& other) const { return other.before(*this); }

  // Same instant and same offset.
  friend bool operator==(const Time&, const Time&) = default;

 private:
  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  std::int64_t unix_seconds_ = kZeroUnixSeconds;
  std::int32_t nanos_ = 0;
  std::int32_t offset_seconds_ = 0;
};

// "2006-01-02T15:04:05Z07:00": date and time to the second in the time's own offset, "Z" for
// UTC, else "+hh:mm" or "-hh:mm".
std::string format_rfc3339(const Time& t);
// As above for a system-clock instant, in UTC ("Z").
std::string format_rfc3339(SysTime t);

// As format_rfc3339 with the fraction of the second: up to nine digits, trailing zeros removed,
// and no decimal point when the fraction is zero (2026-01-31T08:15:00.123456Z).
std::string format_rfc3339_nano(const Time& t);
// As above for a system-clock instant, in UTC.
std::string format_rfc3339_nano(SysTime t);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)" keeping the offset. Fields are range
// checked (day against its month, hours 0-23, minutes and seconds 0-59, offset hours 0-23);
// fraction digits past the ninth are dropped. Anything else fails with
// `parsing time "<text>" as RFC 3339: <reason>`.
Result<Time> parse_rfc3339(std::string_view text);

// The local wall-clock time of `t` as 24-hour "HH:MM:SS".
std::string format_clock(SysTime t);

// "[HH:MM:SS] message": `message` stamped with the local wall-clock time `at`. Every time-stamped
// line on the console is made here.
std::string stamped(SysTime at, std::string_view message);

// One moment read from both clocks: the wall clock for stamps and RFC 3339, the steady clock
// for elapsed time.
struct Instant {
  SysTime wall;
  std::chrono::steady_clock::time_point steady;

  // Reads both clocks now.
  static Instant now();
};

}  // namespace vesk::base
