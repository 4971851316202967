/*
 * Converts between instants and text: RFC 3339 in both directions, and a local clock stamp for
 * console lines. A Time keeps its instant as floored UTC seconds plus nanoseconds in [0, 1e9), and
 * its offset matters only for display, so formatting adds the offset and parsing subtracts it.
 * System-clock values go through Time::from_utc and share the same formatter, while the console
 * stamp takes its zone from the process environment instead.
 */
#include "base/time.hpp"

#include <fmt/format.h>

#include <ctime>
#include <limits>
#include <optional>

#include "base/quote.hpp"

namespace vesk::base {

namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::hh_mm_ss;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::sys_seconds;
using std::chrono::year_month_day;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// The Gregorian calendar repeats every 400 years. <chrono>'s years end at 32767, a Time's do
// not: a day is shown from its place in its 400-year cycle since 1970, its year moved back by
// the cycles.
using GregorianCycles =
    std::chrono::duration<std::int64_t,
                          std::ratio_multiply<std::ratio<400>, std::chrono::years::period>>;

std::string format(const Time& t, bool with_fraction) {
  // The offset goes in before the split into day and clock, so both belong to the zone shown.
  const sys_seconds local{seconds(t.unix_seconds() + t.offset_seconds())};
  const sys_days day = floor<days>(local);
  const hh_mm_ss clock{local - day};
  // Flooring, also before 1970, leaves a date in 1970 to 2369. For year 10000, 8030 years after
  // 1970, cycles is 20, the reduced year is 2000, and 2000 + 20 * 400 gives 10000 back.
  const auto cycles = floor<GregorianCycles>(day.time_since_epoch());
  const year_month_day date{day - cycles};
  const std::int64_t year = static_cast<int>(date.year()) + cycles.count() * 400;

  std::string out;
  // The sign is written apart because a width of four would count it: -1 would come out as "-001",
  // not "-0001".
  if (year < 0) {
    out = fmt::format("-{:04}", -year);
  } else {
    out = fmt::format("{:04}", year);
  }
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
  if (with_fraction && t.nanos() != 0) {
    // Padding to nine digits keeps each digit's place: 100 ns becomes "000000100", then "0000001".
    // Since nanos is not zero here, a digit other than '0' is always found.
    std::string digits = fmt::format("{:09}", t.nanos());
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  if (t.offset_seconds() == 0) {
    out += 'Z';
  } else {
    // Whole minutes, a part of one dropped towards zero.
    const hh_mm_ss zone{std::chrono::duration_cast<minutes>(seconds(t.offset_seconds()))};
    // hours() and minutes() are magnitudes, so the sign comes from is_negative(). An offset of -30
    // s has already become zero minutes and prints as "+00:00".
    out += fmt::format("{}{:02}:{:02}", zone.is_negative() ? '-' : '+', zone.hours().count(),
                       zone.minutes().count());
  }
  return out;
}

// The value of the `width` ASCII digits at `pos`, or nothing when one is not a digit.
std::optional<unsigned> digits_at(std::string_view s, std::size_t pos, std::size_t width) {
  // Does no bounds check: the caller makes sure that pos + width lies within s. Signs and spaces
  // count as non-digits.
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
  // Flooring makes negative nanos borrow a second: (0, -1) is stored as -1 s and 999'999'999 ns.
  const auto whole = floor<seconds>(nanoseconds(nanos));
  unix_seconds_ = unix_seconds + whole.count();
  nanos_ = static_cast<std::int32_t>((nanoseconds(nanos) - whole).count());
}

Time Time::from_utc(SysTime t) {
  const auto ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch());
  return {0, ns.count(), 0};
}

bool Time::is_zero() const {
  return unix_seconds_ == kZeroUnixSeconds && nanos_ == 0;
}

SysTime Time::to_sys() const {
  using Rep = std::chrono::nanoseconds::rep;
  // One second less than the quotient, so that adding up to 999'999'999 ns to the product below
  // cannot overflow.
  constexpr Rep kMaxSeconds = std::numeric_limits<Rep>::max() / kNanosPerSecond - 1;
  if (unix_seconds_ > kMaxSeconds) return SysTime::max();
  if (unix_seconds_ < -kMaxSeconds) return SysTime::min();
  const nanoseconds ns(unix_seconds_ * kNanosPerSecond + nanos_);
  return SysTime(std::chrono::duration_cast<SysTime::duration>(ns));
}

bool Time::equal(const Time& other) const {
  // Comparing the fields is enough because the constructor normalises nanos, which gives each
  // instant one representation.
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
  // The length is tested first; it keeps the indexing here and the digits_at calls below inside
  // the text.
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
  const std::chrono::month month_of_year{*month};
  if (!month_of_year.ok()) return bad("month out of range");
  const year_month_day date{std::chrono::year{static_cast<int>(*year)}, month_of_year,
                            std::chrono::day{*day}};
  // ok() knows month lengths and leap years, so 2026-02-29 fails here and 2024-02-29 passes.
  if (!date.ok()) return bad("day out of range");
  if (*hour > 23) return bad("hour out of range");
  if (*minute > 59) return bad("minute out of range");
  if (*second > 59) return bad("second out of range");

  std::string_view rest = text.substr(kShape.size());
  std::int64_t nanos = 0;
  if (!rest.empty() && rest[0] == '.') {
    std::size_t n = 1;
    // The first digit counts 100'000'000 ns, so ".5" gives 500'000'000. After the ninth digit
    // scale is 1, and the loop only steps over the rest.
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
    // The exact length also rejects text after the offset, just as comparing with "Z" does for
    // UTC.
    if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':') {
      return bad("bad time zone");
    }
    const auto zone_hours = digits_at(rest, 1, 2);
    const auto zone_minutes = digits_at(rest, 4, 2);
    if (!zone_hours || !zone_minutes) return bad("bad time zone");
    if (*zone_hours > 23) return bad("timezone hour out of range");
    if (*zone_minutes > 59) return bad("timezone minute out of range");
    offset =
        static_cast<std::int32_t>(seconds(hours(*zone_hours) + minutes(*zone_minutes)).count());
    if (rest[0] == '-') offset = -offset;
  }

  const sys_seconds local = sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second);
  // Local time minus the offset is UTC: 10:15 at +02:00 is stored as 08:15 with offset 7200.
  return Time(local.time_since_epoch().count() - offset, nanos, offset);
}

std::string format_clock(SysTime t) {
  // Flooring first settles the rounding, which to_time_t leaves to the library, and puts times
  // before 1970 in the second they belong to.
  const std::time_t secs = std::chrono::system_clock::to_time_t(floor<seconds>(t));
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
