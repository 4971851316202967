/*
 * Table-driven checks of formatting, parsing, parse errors and rounding of durations. Each test
 * walks an array of inputs and expected results and names the input when a check fails, so a new
 * case needs only a new row. The extremes of the signed 64-bit nanosecond count appear throughout,
 * because the negative side reaches one further than the positive.
 */
#include "base/duration.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vesk::base {
namespace {

using namespace std::chrono_literals;

constexpr Nanos kMax = Nanos(std::numeric_limits<std::int64_t>::max());
constexpr Nanos kMin = Nanos(std::numeric_limits<std::int64_t>::min());

// 1h + 500ms shows the carry: nine fraction digits come off as ".5", leaving 3600 seconds, which
// yield "0" seconds, then 60 minutes yield "0m", then "1h". Zero minutes and seconds stay once a
// larger unit is present. kMin works because its magnitude, 2^63, is taken in unsigned arithmetic.
TEST(Duration, FormatsInCompactForm) {
  const struct {
    Nanos d;
    std::string_view want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1100ns, "1.1\u00b5s"},
      {1us, "1\u00b5s"},
      {2200us, "2.2ms"},
      {250ms, "250ms"},
      {1500ms, "1.5s"},
      {1s + 1ns, "1.000000001s"},
      {45s, "45s"},
      {2min, "2m0s"},
      {2min + 5s, "2m5s"},
      {1h, "1h0m0s"},
      {1h + 500ms, "1h0m0.5s"},
      {1h + 2min + 3s, "1h2m3s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {-2min, "-2m0s"},
      {100h, "100h0m0s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.d), c.want) << c.d.count();
}

// Digits on one side of the point are enough, hence ".5s" and "5.s". In the row with 21 fraction
// digits, the value stops at 10^18 over a scale of 10^19, since another digit would pass 2^63;
// that is still 0.1h, or 6min.
TEST(Duration, ParsesNumbersWithUnits) {
  const struct {
    std::string_view text;
    Nanos want;
  } cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"5s", 5s},
      {"30s", 30s},
      {"1478s", 1478s},
      {"-5s", -5s},
      {"+5s", 5s},
      {"1.5h", 90min},
      {"1h30m", 90min},
      {"1m30s", 90s},
      {"2h45m10.5s", 2h + 45min + 10500ms},
      {".5s", 500ms},
      {"5.s", 5s},
      {"1.004s", 1004ms},
      {"100ns", 100ns},
      {"100us", 100us},
      {"100\u00b5s", 100us},
      {"100\u03bcs", 100us},
      {"100ms", 100ms},
      {"3m", 3min},
      {"10h", 10h},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"0.3333333333333333333h", 20min},  // digits beyond the precision are ignored
      {"0.100000000000000000000h", 6min},
      {"9223372036854775807ns", kMax},
      {"9223372036.854775807s", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036.854775808s", kMin},
      {"-2562047h47m16.854775808s", kMin},
      {"2562047h47m16.854775807s", kMax},
  };
  for (const auto& c : cases) {
    const Result<Nanos> got = parse_duration(c.text);
    // ASSERT leaves the test at the first failed parse, so the line below does not read a value
    // that is not there.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

// A unit runs up to the next digit or point, so "1 s" has the unit " s", and "1.5.5s" has none
// after 1.5. "3000000h" fails because 2^63 ns holds only 2562047 whole hours. A lone 2^63 ns gets
// through the loop and is refused at the end, where only a negative total may be that large.
TEST(Duration, ParseErrorsNameTheText) {
  const struct {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1h3", R"(time: missing unit in duration "1h3")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"1.5.5s", R"(time: missing unit in duration "1.5.5s")"},
      {"--1s", R"(time: invalid duration "--1s")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775807ns1ns", R"(time: invalid duration "9223372036854775807ns1ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "9223372036854775808ns9223372036854775808ns")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      // Non-ASCII and control bytes are shown escaped, byte by byte.
      {"1\u00e9", R"(time: unknown unit "\xc3\xa9" in duration "1\xc3\xa9")"},
      {"1s\n", R"(time: unknown unit "s\x0a" in duration "1s\x0a")"},
      {"1\x7f", "time: unknown unit \"\x7f\" in duration \"1\x7f\""},  // DEL as it is
      {"\"1s\"", R"(time: invalid duration "\"1s\"")"},
  };
  for (const auto& c : cases) {
    const Result<Nanos> got = parse_duration(c.text);
    ASSERT_FALSE(got.has_value()) << c.text << " gave " << got->count();
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// The remainder is doubled and compared with one second: 499999999 gives 999999998, so
// 1499999999ns goes down, while 500000000 gives exactly 10^9, so 1500ms goes up. kMax - 1s has the
// remainder 854775807 and still has room to round up; kMax does not and stays put.
TEST(Duration, RoundsToSecondsHalfAwayFromZero) {
  const struct {
    Nanos d;
    Nanos want;
  } cases[] = {
      {0ns, 0s},
      {499ms, 0s},
      {500ms, 1s},
      {1499999999ns, 1s},
      {1500ms, 2s},
      {-499ms, 0s},
      {-500ms, -1s},
      {-1500ms, -2s},
      {119s + 600ms, 2min},
      {kMax, kMax},  // rounding up would overflow
      {kMin, kMin},
      {kMax - 1s, Nanos(9'223'372'036'000'000'000)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(round_to_seconds(c.d).count(), c.want.count()) << c.d.count();
  }
}

}  // namespace
}  // namespace vesk::base
