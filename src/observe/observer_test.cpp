/*
 * Covers the run loop itself: settings, number of requests, the ways a run ends, what carries over
 * between runs, and timing. Runs go against a scripted snapd and mostly through traceRun, which
 * records the snapshot and lines of each observation and passes them to the stop predicate.
 * Intervals are chosen to make a mistake visible: 1 h where the run must not sit out a wait, a few
 * milliseconds where several observations are needed. Contexts with a timeout keep a broken stop
 * condition from blocking the suite.
 */
#include "observe/observer.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/testing/buffer_writer.hpp"
#include "observe/testing/scripted_snapd.hpp"

namespace vesk::observe {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using std::chrono::steady_clock;

// Generous bound for runs that must return promptly; a hang fails instead of blocking ctest.
constexpr auto kHangGuard = 10s;

// An interval that is not positive leaves the earlier value, be it the default or one set by a
// previous option; otherwise the last option wins.
TEST(Observer, Settings) {
  const ScriptedSnapd snapd;
  const auto client = snapd.client();
  EXPECT_EQ(New(client).interval(), 5s);
  EXPECT_EQ(New(client).EscalateAfter, 2min);
  EXPECT_EQ(New(client, {WithInterval(0s)}).interval(), 5s);
  EXPECT_EQ(New(client, {WithInterval(-1s)}).interval(), 5s);
  EXPECT_EQ(New(client, {WithInterval(2s), WithInterval(-1s)}).interval(), 2s);
  EXPECT_EQ(New(client, {WithInterval(2s), WithInterval(3ms)}).interval(), 3ms);

  // Without an output nothing is printed anywhere, though snapd is asked as usual.
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Observer quiet = New(client);
  EXPECT_FALSE(quiet.RunUntil(base::Context::background(), Seeded).err);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // One observation's worth: constructing the observers above sends nothing, and Seeded already
  // holds at the first observation of the quiet run.
  EXPECT_EQ(snapd.fake.requests().size(), 4u);
}

// The system-info query comes first and decides: when it fails, the other three are not sent. Two
// reachable and two unreachable observations make 4 + 4 + 1 + 1 = 10 requests.
TEST(Observer, ObservationCostsFourRequestsOnOneConnectionOrOneWhenUnreachable) {
  const ScriptedSnapd snapd({seeded(), seeded(), unreachable(), unreachable()});
  base::testing::BufferWriter out;
  Observer observer = New(snapd.client(), {WithInterval(1ms), WithOutput(out)});
  traceRun(observer, out, after(4));

  const std::vector<std::string> one_observation = {"/v2/system-info", "/v2/debug?aspect=seeding",
                                                    "/v2/model/serial", "/v2/warnings"};
  std::vector<std::string> want = one_observation;
  want.insert(want.end(), one_observation.begin(), one_observation.end());
  want.insert(want.end(), {"/v2/system-info", "/v2/system-info"});
  std::vector<std::string> targets;
  for (const auto& r : snapd.fake.requests()) {
    targets.push_back(r.target);
    // An error answer must not cost the connection either, so the unreachable observations are
    // included.
    EXPECT_EQ(r.connection, 1) << r.target;
  }
  EXPECT_EQ(targets, want);
  EXPECT_EQ(snapd.fake.connections(), 1);
}

TEST(Observer, StopConditionAtTheFirstObservationReturnsWithoutWaiting) {
  const ScriptedSnapd snapd({registered("R-1")});
  base::testing::BufferWriter out;
  // If the run waited for a tick, the guard would end the context long before the hour and the
  // error check below would fail.
  Observer observer = New(snapd.client(), {WithInterval(1h), WithOutput(out)});
  auto [ctx, cancel] = base::with_timeout(base::Context::background(), kHangGuard);
  const auto [snapshot, err] = observer.Run(ctx);  // until registered
  cancel();
  // Fatal, since a run ended by its context may return a snapshot without a serial, which is
  // dereferenced next.
  ASSERT_FALSE(err) << err.value_or(base::Error("")).message();
  EXPECT_EQ(snapshot.Serial->Serial(), "R-1");
  EXPECT_EQ(out.lines(), stamped(snapshot, {"[T] Snapd has installed initial applications",
                                            "[T] Device already registered (OS-Serial: R-1)"}));
  EXPECT_EQ(snapd.observations(), 1u);
}

// The context is not checked before the first observation, so a run always has a snapshot to
// return.
TEST(Observer, RunOnAnEndedContextObservesOnceAndReturnsItsError) {
  const ScriptedSnapd snapd({seeded()});
  base::testing::BufferWriter out;
  Observer observer = New(snapd.client(), {WithInterval(1h), WithOutput(out)});
  auto [ctx, cancel] = base::with_cancel(base::Context::background());
  cancel();
  // The predicate would need 1000 observations, so only the context can end this run.
  const auto trace = traceRun(observer, out, after(1000), ctx);
  ASSERT_EQ(trace.observations.size(), 1u);
  const Snapshot& first = trace.observations[0].snapshot;
  // The queries fail on the ended context: snapd reads as unreachable.
  EXPECT_EQ(trace.observations[0].lines,
            stamped(first, {"[T] Cannot reach Snapd yet, retrying..."}));
  const base::Error err = trace.result.err.value_or(base::Error("no error"));
  EXPECT_TRUE(base::is(err, base::Canceled)) << err.message();
  EXPECT_EQ(trace.result.snapshot.Time.steady, first.Time.steady);
  EXPECT_FALSE(trace.result.snapshot.SnapdReachable);
}

TEST(Observer, ContextEndingDuringTheWaitEndsTheRunAtOnce) {
  struct Case {
    const char* name;
    base::Nanos timeout;  // the run's deadline; none when the test cancels
    const base::Error& want;
  };
  // A timeout of zero marks the case where the test cancels by hand; the other lets the deadline
  // pass. The two must be told apart by the error returned.
  for (const Case& c :
       {Case{"cancelled", 0s, base::Canceled}, Case{"deadline", 300ms, base::DeadlineExceeded}}) {
    SCOPED_TRACE(c.name);
    ScriptedSnapd snapd({seeding()});
    base::testing::BufferWriter out;
    Observer observer = New(snapd.client(), {WithInterval(1h), WithOutput(out)});
    auto [ctx, cancel] = c.timeout > 0s ? base::with_timeout(base::Context::background(), c.timeout)
                                        : base::with_cancel(base::Context::background());
    std::thread canceller([&, cancel = cancel] {
      // Four requests make up the whole first observation. The 50 ms after them give the run time
      // to enter its wait, which is where the cancellation is meant to arrive.
      if (c.timeout == 0s && snapd.fake.waitForRequests(4, kHangGuard)) {
        std::this_thread::sleep_for(50ms);
        cancel();
      }
    });
    const auto start = steady_clock::now();
    const auto trace = traceRun(observer, out, after(1000), ctx);
    const auto took = steady_clock::now() - start;
    canceller.join();
    cancel();
    // Far below the 1 h interval, so the wait itself was interrupted.
    EXPECT_LT(took, kHangGuard);
    ASSERT_EQ(trace.observations.size(), 1u);
    const base::Error err = trace.result.err.value_or(base::Error("no error"));
    EXPECT_TRUE(base::is(err, c.want)) << err.message();
    EXPECT_EQ(trace.result.snapshot.Time.steady, trace.observations[0].snapshot.Time.steady);
  }
}

// The script has two states and the run makes three observations; the last state stays in force,
// so the third is seeded as well.
TEST(Observer, RunEndedByContextReturnsTheLatestObservation) {
  const ScriptedSnapd snapd({seeding(), seeded()});
  base::testing::BufferWriter out;
  Observer observer = New(snapd.client(), {WithInterval(1ms), WithOutput(out)});
  auto [ctx, cancel] = base::with_cancel(base::Context::background());
  const auto trace = traceRun(
      observer, out,
      [&, cancel = cancel](const std::vector<Observation>& seen) {
        // Cancels inside the predicate but returns false, so the run goes on and learns of the
        // ended context in its next wait.
        if (seen.size() == 3) cancel();
        return false;
      },
      ctx);
  ASSERT_EQ(trace.observations.size(), 3u);
  ASSERT_TRUE(trace.result.err);
  EXPECT_EQ(trace.result.snapshot.Time.steady, trace.observations[2].snapshot.Time.steady);
  EXPECT_TRUE(trace.result.snapshot.IsSeeded());
}

// The state is over 200 ms old when the second run begins, past the 150 ms threshold. Without the
// restart, the escalation would come within the first observations of that run instead of 150 ms
// into it.
TEST(Observer, SecondRunInAnUnchangedStateRestartsItsAge) {
  const ScriptedSnapd snapd({seeding()});
  base::testing::BufferWriter out;
  Observer observer = New(snapd.client(), {WithInterval(5ms), WithOutput(out)});
  observer.EscalateAfter = 150ms;

  const auto run1 = traceRun(observer, out, after(3));
  std::this_thread::sleep_for(200ms);  // the state is older than EscalateAfter now

  auto [ctx, cancel] = base::with_timeout(base::Context::background(), kHangGuard);
  // Stops at the first observation that prints something, which makes the escalation the last
  // entry.
  const auto run2 = traceRun(
      observer, out,
      [](const std::vector<Observation>& seen) { return !seen.back().lines.empty(); }, ctx);
  cancel();
  ASSERT_FALSE(run2.result.err);
  const auto& seen = run2.observations;
  EXPECT_EQ(seen.front().lines, std::vector<std::string>{});  // no initial narration again
  // Needed before the last but one observation is looked up below.
  ASSERT_GE(seen.size(), 2u);
  // The escalation comes at the first observation 150 ms after the run began, not before.
  const auto age = [&](std::size_t i) {
    return seen[i].snapshot.Time.steady - seen[0].snapshot.Time.steady;
  };
  EXPECT_GE(age(seen.size() - 1), 150ms);
  EXPECT_LT(age(seen.size() - 2), 150ms);
  ASSERT_EQ(seen.back().lines.size(), 1u);
  EXPECT_TRUE(seen.back().lines[0].starts_with(base::stamped(
      seen.back().snapshot.Time.wall, "Snapd is still installing initial applications after ")));
  EXPECT_EQ(run1.observations.front().lines,
            stamped(run1.observations.front().snapshot,
                    {"[T] Snapd is installing initial applications..."}));
}

TEST(Observer, SecondRunTellsWhatChangedSinceTheFirst) {
  ScriptedSnapd snapd({seeding(), seeded()});
  base::testing::BufferWriter out;
  Observer observer = New(snapd.client(), {WithInterval(1ms), WithOutput(out)});
  const auto ctx = base::Context::background();

  const auto seeding_done = observer.RunUntil(ctx, Seeded);
  ASSERT_FALSE(seeding_done.err);
  EXPECT_TRUE(seeding_done.snapshot.IsSeeded());
  // One seeding and one seeded observation; the second run adds a single one.
  EXPECT_EQ(snapd.observations(), 2u);

  snapd.play({registered("R-9")});
  // Leaves only the second run's lines in the writer for the comparison.
  out.clear();
  const auto done = observer.RunUntil(ctx, Registered);
  ASSERT_FALSE(done.err);
  EXPECT_EQ(done.snapshot.Serial->Serial(), "R-9");
  // The line is that of a transition, not "already registered": the second run compares with the
  // last snapshot of the first.
  EXPECT_EQ(out.lines(), stamped(done.snapshot, {"[T] Device registered (OS-Serial: R-9)"}));
  EXPECT_EQ(snapd.observations(), 3u);
}

TEST(Observer, SnapdsTextsAreShownWithTheirControlsVisible) {
  // The clear-screen, retitle, line-break and C1 sequences of a hostile snapd, in a warning
  // (JSON escapes) and in the serial header (raw bytes).
  SnapdState hostile = registered("R-1\x1b[2J\x1b]0;owned\x07");
  hostile.warnings =
      R"([{"message":"disk \u001b[2J\u001b[Hfull\nforged\u009b1m\tend",)"
      R"("first-added":"2024-05-01T10:00:00Z","last-added":"2024-05-01T10:00:00Z"}])";
  const ScriptedSnapd snapd({hostile});
  base::testing::BufferWriter out;
  Observer observer = New(snapd.client(), {WithInterval(1ms), WithOutput(out)});
  const auto seen = traceRun(observer, out, after(1)).observations;

  // Line feeds are not searched for, as they end each printed line; the one inside the warning is
  // covered by the comparison below.
  EXPECT_EQ(out.text().find_first_of("\x1b\x07\r"), std::string::npos);
  // Escape, bell, line feed and the C1 character become visible text, while the tab is passed
  // through unchanged.
  EXPECT_EQ(seen[0].lines,
            stamped(seen[0].snapshot,
                    {"[T] Snapd has installed initial applications",
                     R"([T] Device already registered (OS-Serial: R-1\x1b[2J\x1b]0;owned\a))",
                     R"([T] Snapd warning: disk \x1b[2J\x1b[Hfull\nforged\u009b1m)"
                     "\tend"}));
}

// The slow observation takes 1 s, so at least six ticks of 150 ms fall due meanwhile. One of them
// may start the third observation at once; the others must not pile up.
TEST(Observer, TicksMissedDuringASlowObservationAreDropped) {
  SnapdState slow = seeding();
  slow.warningsDelay = 1s;  // more than six intervals
  const ScriptedSnapd snapd({seeding(), slow, seeding()});
  base::testing::BufferWriter out;
  Observer observer = New(snapd.client(), {WithInterval(150ms), WithOutput(out)});

  steady_clock::time_point slow_done;
  traceRun(observer, out, [&](const std::vector<Observation>& seen) {
    // Taken when the slow observation has just ended, so the measured time covers the third to
    // fifth.
    if (seen.size() == 2) slow_done = steady_clock::now();
    return seen.size() == 5;
  });
  // The third observation starts at once, the fourth and fifth keep to the interval; queued
  // ticks would have run all three back to back.
  EXPECT_GE(steady_clock::now() - slow_done, 150ms);
}

}  // namespace
}  // namespace vesk::observe
