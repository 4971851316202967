#include "provision/ttl_heartbeat.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/testing/log_capture.hpp"

namespace vesk::provision {
namespace {

using namespace std::chrono_literals;

TEST(TTLHeartbeat, RemainingTimeRoundsToTheNearestMinuteWithHalvesAwayFromZero) {
  const base::SteadyTime now{};
  EXPECT_EQ(remainingMinutes(now + 150min, now), 150min);
  EXPECT_EQ(remainingMinutes(now + 149min + 30s, now), 150min);
  EXPECT_EQ(remainingMinutes(now + 149min + 29s, now), 149min);
  EXPECT_EQ(remainingMinutes(now + 29s, now), 0min);
  EXPECT_EQ(remainingMinutes(now - 30s, now), -1min);
  EXPECT_EQ(remainingMinutes(base::SteadyTime::max(), now) > 0min, true);
}

TEST(TTLHeartbeat, LogsTheRemainingTimeEachPeriodUntilNothingIsLeft) {
  const base::testing::LogCapture log;
  auto [ctx, cancel] = base::with_cancel(base::Context::background());
  // A deadline 150 minutes away, ticking every 40 ms: every line says 2h30m0s (the ticks are
  // far less than half a minute apart), and none comes before the first period.
  const auto deadline = std::chrono::steady_clock::now() + 150min;
  std::thread heartbeat([&, ctx = ctx] { ttlHeartbeat(ctx, deadline, 40ms); });
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(log.text(), "");
  while (log.lines().size() < 3) std::this_thread::sleep_for(5ms);
  cancel();
  heartbeat.join();
  for (const std::string& line : log.lines()) {
    if (line.empty()) continue;
    EXPECT_EQ(line.substr(line.find(']') + 1), " Token TTL: 2h30m0s remaining");
  }
}

TEST(TTLHeartbeat, WritesNothingOnceTheDeadlineHasPassed) {
  const base::testing::LogCapture log;
  auto [ctx, cancel] = base::with_timeout(base::Context::background(), 200ms);
  ttlHeartbeat(ctx, std::chrono::steady_clock::now() - 1s, 20ms);
  EXPECT_EQ(log.text(), "");
}

}  // namespace
}  // namespace vesk::provision
