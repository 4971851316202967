/*
 * Checks Time and its text forms against tables of known instants: formatting, calendar edges,
 * comparisons, parsing, rejected input and the local clock stamp. Unix seconds written as plain
 * numbers anchor both directions independently, so an error shared by the formatter and the parser
 * cannot cancel out. The parsing test adds a round trip through both. Only the clock stamp depends
 * on the process time zone, which ScopedTimeZone sets and puts back around each check.
 */
#include "base/time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace vesk::base {
namespace {

using namespace std::chrono;

SysTime at(year_month_day date, nanoseconds since_midnight) {
  // The sum has nanosecond precision and converts implicitly, so this compiles only where the
  // system clock can hold nanoseconds without loss.
  return sys_days(date) + since_midnight;
}

TEST(Time, FormatsRfc3339WithAndWithoutFraction) {
  // Each value goes through both forms, which may differ only in the fraction. Time(-1,
  // 500'000'000) is half a second before the epoch: the nanos count forward from the floored
  // second, hence 23:59:59.5.
  const struct {
    Time t;
    std::string_view seconds;
    std::string_view nano;
  } cases[] = {
      {Time(), "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {Time(0, 0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {Time::from_utc(at(2026y / 1 / 31, 8h + 15min)), "2026-01-31T08:15:00Z",
       "2026-01-31T08:15:00Z"},
      {Time::from_utc(at(2026y / 1 / 31, 8h + 15min + 123456us)), "2026-01-31T08:15:00Z",
       "2026-01-31T08:15:00.123456Z"},
      // The seconds form cuts the fraction, it does not round.
      {Time(1, 999'999'999), "1970-01-01T00:00:01Z", "1970-01-01T00:00:01.999999999Z"},
      {Time(1, 1), "1970-01-01T00:00:01Z", "1970-01-01T00:00:01.000000001Z"},
      {Time(-1, 500'000'000), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.5Z"},
      {Time(0, 0, 5 * 3600 + 30 * 60), "1970-01-01T05:30:00+05:30", "1970-01-01T05:30:00+05:30"},
      {Time(0, 100, -8 * 3600), "1969-12-31T16:00:00-08:00", "1969-12-31T16:00:00.0000001-08:00"},
      {Time::from_utc(at(2024y / 2 / 29, 23h + 59min + 59s)), "2024-02-29T23:59:59Z",
       "2024-02-29T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(c.t), c.seconds);
    EXPECT_EQ(format_rfc3339_nano(c.t), c.nano);
  }
  // The overloads taking a SysTime must agree with the ones for Time and show UTC.
  EXPECT_EQ(format_rfc3339(at(2026y / 1 / 31, 8h + 15min + 1ms)), "2026-01-31T08:15:00Z");
  EXPECT_EQ(format_rfc3339_nano(at(2026y / 1 / 31, 8h + 15min + 1ms)), "2026-01-31T08:15:00.001Z");
}

// The date in the time's own offset, across the ends of days, months and years, leap days, and
// years of any length or sign.
TEST(Time, FormatsTheCalendarDateOfTheOffset) {
  // The first two rows lie half an hour either side of midnight UTC at the start of 2027, and the
  // offset moves each into the other year. Years 40000 and -38000 are outside the range of
  // std::chrono::year, so they pass only through the reduction by 400-year cycles.
  const struct {
    Time t;
    std::string_view want;
  } cases[] = {
      {Time(1798759800, 0, 3600), "2027-01-01T00:30:00+01:00"},
      {Time(1798763400, 0, -3600), "2026-12-31T23:30:00-01:00"},
      {Time(1709163000, 0, 3600), "2024-02-29T00:30:00+01:00"},
      {Time(4107540600, 0, 3600), "2100-03-01T00:30:00+01:00"},  // no leap day in 2100
      {Time(13574561400, 0, 3600), "2400-02-29T00:30:00+01:00"},
      {Time(-62135596801, 0), "0000-12-31T23:59:59Z"},
      {Time(-62135596800, 0, -3600), "0000-12-31T23:00:00-01:00"},
      {Time(-62167219201, 0), "-0001-12-31T23:59:59Z"},
      {Time(253402300800, 0), "10000-01-01T00:00:00Z"},
      {Time(1200110860800, 0), "40000-01-01T00:00:00Z"},
      {Time(-1261331395200, 0), "-38000-01-01T00:00:00Z"},
      // An offset is shown in whole minutes, a part of one dropped.
      {Time(0, 0, -30), "1969-12-31T23:59:30+00:00"},
      {Time(0, 0, 5 * 3600 + 30 * 60 + 59), "1970-01-01T05:30:59+05:30"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(c.t), c.want);
}

TEST(Time, ZeroValueAndInstantComparisons) {
  EXPECT_TRUE(Time().is_zero());
  EXPECT_FALSE(Time(0, 0).is_zero());
  const Time noon_utc = *parse_rfc3339("2026-01-31T12:00:00Z");
  const Time noon_in_paris = *parse_rfc3339("2026-01-31T13:00:00+01:00");
  EXPECT_TRUE(noon_utc.equal(noon_in_paris));
  EXPECT_FALSE(noon_utc == noon_in_paris);  // same instant, shown differently
  // utc() drops the offset to zero, so here even operator==, which compares offsets, holds.
  EXPECT_EQ(noon_in_paris.utc(), noon_utc);
  const Time later = *parse_rfc3339("2026-01-31T12:00:00.000000001Z");
  // The local hour reads 13 against 12, yet the instant is one nanosecond earlier: ordering must
  // not look at the offset.
  EXPECT_TRUE(noon_in_paris.before(later));
  EXPECT_TRUE(later.after(noon_in_paris));
  EXPECT_FALSE(later.before(later));

  const SysTime now = system_clock::now();
  // Exact equality shows that the split into seconds and nanos and the way back lose nothing at
  // the clock's own precision.
  EXPECT_EQ(Time::from_utc(now).to_sys(), now);
}

TEST(Time, ParsesRfc3339KeepingTheOffset) {
  // Several rows share 1769847300, as the same second is written in different zones: 10:15 at
  // +02:00 and 00:45 at -07:30 are both 08:15 UTC.
  const struct {
    std::string_view text;
    std::int64_t unix_seconds;
    std::int32_t nanos;
    std::int32_t offset;
  } cases[] = {
      {"2026-01-31T08:15:00Z", 1769847300, 0, 0},
      {"2026-01-31T08:15:00.5Z", 1769847300, 500'000'000, 0},
      {"2026-01-31T10:15:00.123456789+02:00", 1769847300, 123'456'789, 7200},
      {"2026-01-31T00:45:00.000000001-07:30", 1769847300, 1, -27000},
      // Digits past nanoseconds are dropped, not rounded.
      {"2026-01-31T08:15:00.1234567899Z", 1769847300, 123'456'789, 0},
      {"2024-02-29T00:00:00Z", 1709164800, 0, 0},
      {"2000-02-29T00:00:00Z", 951782400, 0, 0},
      {"1969-12-31T23:59:59+00:00", -1, 0, 0},
      {"0001-01-01T00:00:00Z", -62135596800, 0, 0},
      {"9999-12-31T23:59:59Z", 253402300799, 0, 0},
      // Offsets that cross the end of a day, a month or a year.
      {"2027-01-01T00:30:00+01:00", 1798759800, 0, 3600},
      {"2026-12-31T23:30:00-01:00", 1798763400, 0, -3600},
      {"2000-03-01T00:30:00+01:00", 951867000, 0, 3600},
      {"0000-01-01T00:30:00+01:00", -62167221000, 0, 3600},
      {"2400-02-29T00:00:00Z", 13574563200, 0, 0},
  };
  for (const auto& c : cases) {
    const Result<Time> t = parse_rfc3339(c.text);
    // Stops the test before t is dereferenced without a value. The streamed error() is evaluated
    // only when the assertion fails.
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().message();
    EXPECT_EQ(t->unix_seconds(), c.unix_seconds) << c.text;
    EXPECT_EQ(t->nanos(), c.nanos) << c.text;
    EXPECT_EQ(t->offset_seconds(), c.offset) << c.text;
  }
  // Only texts in the formatter's own form survive the round trip: no trailing zeros in the
  // fraction, and "Z" for a zero offset. "+00:00" would come back as "Z".
  for (const std::string_view text : {"2026-01-31T10:15:00.123456789+02:00", "2026-01-31T08:15:00Z",
                                      "2026-01-31T00:45:00.1-07:30"}) {
    EXPECT_EQ(format_rfc3339_nano(*parse_rfc3339(text)), text);
  }
}

TEST(Time, RejectsWhatIsNotRfc3339) {
  // Near misses, for the most part one change away from a valid text. A leap second (23:59:60) is
  // refused, as are lower-case "t" and "z". In the last two, a sign stands where a digit belongs,
  // which a general integer parser might accept.
  for (const std::string_view text : {"",
                                      "2026-01-31",
                                      "2026-01-31T08:15Z",
                                      "2026-01-31 08:15:00Z",
                                      "2026-01-31t08:15:00Z",
                                      "2026-01-31T08:15:00z",
                                      "2026-01-31T08:15:00",
                                      "2026-1-31T08:15:00Z",
                                      "2026-01-31T8:15:00Z",
                                      "2026-13-01T00:00:00Z",
                                      "2026-00-01T00:00:00Z",
                                      "2026-02-29T00:00:00Z",
                                      "1900-02-29T00:00:00Z",
                                      "2100-02-29T00:00:00Z",
                                      "2026-04-31T00:00:00Z",
                                      "2026-01-00T00:00:00Z",
                                      "2026-01-31T24:00:00Z",
                                      "2026-01-31T23:60:00Z",
                                      "2026-01-31T23:59:60Z",
                                      "2026-01-31T08:15:00.Z",
                                      "2026-01-31T08:15:00,5Z",
                                      "2026-01-31T08:15:00+24:00",
                                      "2026-01-31T08:15:00+05:60",
                                      "2026-01-31T08:15:00+0530",
                                      "2026-01-31T08:15:00+05:3",
                                      "2026-01-31T08:15:00Z ",
                                      " 2026-01-31T08:15:00Z",
                                      "2026-01-31T08:15:00ZZ",
                                      "+026-01-31T08:15:00Z",
                                      "2026-01-31T08:15:00.5+-1:00"}) {
    const Result<Time> t = parse_rfc3339(text);
    // As above, the streamed part runs only on failure, which here means that t holds a value to
    // print.
    EXPECT_FALSE(t.has_value()) << text << " gave " << format_rfc3339_nano(*t);
  }
  EXPECT_EQ(parse_rfc3339("2026-13-01T00:00:00Z").error().message(),
            R"(parsing time "2026-13-01T00:00:00Z" as RFC 3339: month out of range)");
  // The newline shows up escaped, so the message stays on one line.
  EXPECT_EQ(parse_rfc3339("now\n").error().message(),
            R"(parsing time "now\n" as RFC 3339: bad format)");
}

// Sets TZ for the life of the object and restores the previous value. The environment is not
// thread-safe, which is fine here: no other thread runs during these tests.
// NOLINTBEGIN(concurrency-mt-unsafe)
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // Copied into a string, since the setenv call below may invalidate the pointer from getenv.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // A copy would restore TZ a second time, possibly over a newer setting.
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set; the destructor then removes the variable, because an empty TZ is
  // not the same as none.
  std::optional<std::string> old_;
};
// NOLINTEND(concurrency-mt-unsafe)

TEST(Time, ClockStampIsLocal24Hour) {
  // The 999 ms must be cut, not rounded up to second 10.
  const SysTime t = at(2026y / 1 / 31, 20h + 5min + 9s + 999ms);
  {
    // Each zone has its own block, so the first is undone before the second is set.
    const ScopedTimeZone utc("UTC0");
    EXPECT_EQ(format_clock(t), "20:05:09");
  }
  {
    const ScopedTimeZone east("XST-5:30");  // POSIX signs are reversed: 5:30 east of UTC
    // 20:05:09 plus 5:30 passes midnight, and the stamp carries no date.
    EXPECT_EQ(format_clock(t), "01:35:09");
  }
}

}  // namespace
}  // namespace vesk::base
