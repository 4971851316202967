#include "base/time.hpp"

#include <fmt/format.h>

#include <ctime>
#include <limits>
#include <optional>

#include "base/quote.hpp"

namespace vesk::base {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1-12
  unsigned day;    // 1-31
};

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

bool is_leap(std::int64_t y) {
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::string format(const Time& t, bool with_fraction) {
  const std::int64_t local = t.unix_seconds() + t.offset_seconds();
  const std::int64_t days = floor_div(local, kSecondsPerDay);
  const std::int64_t secs = local - days * kSecondsPerDay;
  const CivilDate date = civil_from_days(days);

  std::string out;
  if (date.year < 0) {
    out = fmt::format("-{:04}", -date.year);
  } else {
    out = fmt::format("{:04}", date.year);
  }
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", date.month, date.day, secs / 3600,
                     secs / 60 % 60, secs % 60);
  if (with_fraction && t.nanos() != 0) {
    std::string digits = fmt::format("{:09}", t.nanos());
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  if (t.offset_seconds() == 0) {
    out += 'Z';
  } else {
    int zone_minutes = t.offset_seconds() / 60;
    out += zone_minutes < 0 ? '-' : '+';
    if (zone_minutes < 0) zone_minutes = -zone_minutes;
    out += fmt::format("{:02}:{:02}", zone_minutes / 60, zone_minutes % 60);
  }
  return out;
}

// The value of the `width` ASCII digits at `pos`, or nothing when one is not a digit.
std::optional<unsigned> digits_at(std::string_view s, std::size_t pos, std::size_t width) {
  unsigned value = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return value;
}

}  // namespace

Time::Time(std::int64_t unix_seconds, std::int64_t nanos, std::int32_t offset_seconds)
    : offset_seconds_(offset_seconds) {
  const std::int64_t carry = floor_div(nanos, kNanosPerSecond);
  unix_seconds_ = unix_seconds + carry;
  nanos_ = static_cast<std::int32_t>(nanos - carry * kNanosPerSecond);
}

Time Time::from_utc(SysTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  return {0, ns.count(), 0};
}

bool Time::is_zero() const {
  return unix_seconds_ == kZeroUnixSeconds && nanos_ == 0;
}

SysTime Time::to_sys() const {
  using Rep = std::chrono::nanoseconds::rep;
  constexpr Rep kMaxSeconds = std::numeric_limits<Rep>::max() / kNanosPerSecond - 1;
  if (unix_seconds_ > kMaxSeconds) return SysTime::max();
  if (unix_seconds_ < -kMaxSeconds) return SysTime::min();
  const std::chrono::nanoseconds ns(unix_seconds_ * kNanosPerSecond + nanos_);
  return SysTime(std::chrono::duration_cast<SysTime::duration>(ns));
}

bool Time::equal(const Time& other) const {
  return unix_seconds_ == other.unix_seconds_ && nanos_ == other.nanos_;
}

bool Time::before(const Time& other) const {
  return unix_seconds_ < other.unix_seconds_ ||
         (unix_seconds_ == other.unix_seconds_ && nanos_ < other.nanos_);
}

std::string format_rfc3339(const Time& t) {
  return format(t, false);
}
std::string format_rfc3339(SysTime t) {
  return format(Time::from_utc(t), false);
}
std::string format_rfc3339_nano(const Time& t) {
  return format(t, true);
}
std::string format_rfc3339_nano(SysTime t) {
  return format(Time::from_utc(t), true);
}

Result<Time> parse_rfc3339(std::string_view text) {
  const auto bad = [text](std::string_view reason) {
    return fail("parsing time " + quote(text) + " as RFC 3339: " + std::string(reason));
  };
  constexpr std::string_view kShape = "2006-01-02T15:04:05";
  if (text.size() < kShape.size() || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
      text[13] != ':' || text[16] != ':') {
    return bad("bad format");
  }
  const auto year = digits_at(text, 0, 4);
  const auto month = digits_at(text, 5, 2);
  const auto day = digits_at(text, 8, 2);
  const auto hour = digits_at(text, 11, 2);
  const auto minute = digits_at(text, 14, 2);
  const auto second = digits_at(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return bad("bad format");
  if (*month < 1 || *month > 12) return bad("month out of range");
  if (*day < 1 || *day > days_in_month(*year, *month)) return bad("day out of range");
  if (*hour > 23) return bad("hour out of range");
  if (*minute > 59) return bad("minute out of range");
  if (*second > 59) return bad("second out of range");

  std::string_view rest = text.substr(kShape.size());
  std::int64_t nanos = 0;
  if (!rest.empty() && rest[0] == '.') {
    std::size_t n = 1;
    std::int64_t scale = kNanosPerSecond;
    for (; n < rest.size() && rest[n] >= '0' && rest[n] <= '9'; ++n) {
      if (scale > 1) {
        scale /= 10;
        nanos += (rest[n] - '0') * scale;
      }
    }
    if (n == 1) return bad("bad fraction");
    rest.remove_prefix(n);
  }

  std::int32_t offset = 0;
  if (rest != "Z") {
    if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':') {
      return bad("bad time zone");
    }
    const auto zone_hours = digits_at(rest, 1, 2);
    const auto zone_minutes = digits_at(rest, 4, 2);
    if (!zone_hours || !zone_minutes) return bad("bad time zone");
    if (*zone_hours > 23) return bad("timezone hour out of range");
    if (*zone_minutes > 59) return bad("timezone minute out of range");
    offset = static_cast<std::int32_t>((*zone_hours * 60 + *zone_minutes) * 60);
    if (rest[0] == '-') offset = -offset;
  }

  const std::int64_t local = days_from_civil(*year, *month, *day) * kSecondsPerDay +
                             std::int64_t{*hour} * 3600 + std::int64_t{*minute} * 60 + *second;
  return Time(local - offset, nanos, offset);
}

std::string format_clock(SysTime t) {
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) return "00:00:00";
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string stamped(SysTime at, std::string_view message) {
  std::string line = "[" + format_clock(at) + "] ";
  line += message;
  return line;
}

Instant Instant::now() {
  return {std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
}

}  // namespace vesk::base
