/*
 * Tests poll_timeout against a table of exact results, and the deadline form against bounds.
 */
#include "base/poll_timeout.hpp"

#include <gtest/gtest.h>

#include <climits>

namespace vesk::base {
namespace {

using namespace std::chrono;

TEST(PollTimeout, RoundsUpClampsAndCaps) {
  // The hundred-year case is about 3.15e18 ns, which fits 64-bit nanoseconds while its
  // milliseconds exceed INT_MAX.
  const struct {
    nanoseconds left;
    milliseconds cap;
    int want;
  } cases[] = {
      {0ns, milliseconds(INT_MAX), 0},
      {-5s, milliseconds(INT_MAX), 0},
      {1ns, milliseconds(INT_MAX), 1},  // a wait that ends before its deadline spins
      {1ms, milliseconds(INT_MAX), 1},
      {1500us, milliseconds(INT_MAX), 2},
      {hours(24 * 365 * 100), milliseconds(INT_MAX), INT_MAX},
      {90s, 60s, 60000},
      {2s, 60s, 2000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(poll_timeout(c.left, c.cap), c.want) << c.left.count() << "ns";
  }
}

TEST(PollTimeout, UntilADeadlineCountsFromNow) {
  EXPECT_EQ(poll_timeout_until(steady_clock::now() - 1s), 0);
  const int ms = poll_timeout_until(steady_clock::now() + 10s);
  // The call reads the clock again, so under 10 s may be left; rounding up can still give 10000.
  EXPECT_GT(ms, 9000);
  EXPECT_LE(ms, 10000);
}

}  // namespace
}  // namespace vesk::base
