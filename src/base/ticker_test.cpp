#include "base/ticker.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vesk::base {
namespace {

using namespace std::chrono_literals;

TEST(Ticker, NextTickIsTheFirstAfterNowOnTheStartGrid) {
  const SteadyTime start{1s};
  const struct {
    Nanos now;
    Nanos want;
  } cases[] = {
      {0ms, 10ms},      // before the first tick
      {9ms, 10ms},      //
      {10ms, 20ms},     // exactly on a tick: that one is taken
      {35ms, 40ms},     // ticks at 10, 20 and 30 missed: one taken, the others dropped
      {995ms, 1000ms},  //
      {-5ms, 10ms},     // a clock reading before the start
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_tick_after(start, 10ms, start + c.now) - start, c.want) << c.now.count();
  }
  EXPECT_EQ(next_tick_after(start, 1h, SteadyTime::max() - 1s), SteadyTime::max());
}

TEST(Ticker, MissedTicksAreDroppedNotQueued) {
  // Timed from before the ticker's grid starts: the second tick cannot come sooner.
  const auto start = std::chrono::steady_clock::now();
  Ticker ticker(60ms);
  std::this_thread::sleep_for(200ms);  // ticks at 60, 120 and 180 ms fall due unseen
  const auto background = Context::background();
  ASSERT_TRUE(ticker.wait(background));  // one of them
  ASSERT_TRUE(ticker.wait(background));  // the next on the grid, not another missed one
  EXPECT_GE(std::chrono::steady_clock::now() - start, 240ms);
}

TEST(Ticker, WaitEndsWithTheContext) {
  Ticker ticker(1h);
  auto [ctx, cancel] = with_timeout(Context::background(), 20ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ticker.wait(ctx));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // hang guard
  cancel();
}

}  // namespace
}  // namespace vesk::base
