#include "provision/signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "base/process_exit.hpp"
#include "base/testing/death_test.hpp"
#include "base/testing/eventually.hpp"
#include "base/writer.hpp"

namespace vesk::provision {
namespace {

using namespace std::chrono_literals;
using base::testing::eventually;

std::chrono::nanoseconds processCPUTime() {
  timespec now{};
  (void)clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

bool pending(int signo) {
  sigset_t set;
  (void)sigpending(&set);
  return sigismember(&set, signo) == 1;
}

// Has the process's exit hooks write "exit hooks ran" on standard error, for a child (a death
// test) whose end must go through them.
void sayWhenTheExitHooksRun() {
  static const base::ExitHookRegistration hook =
      base::add_exit_hook([] { base::stderr_writer().write("exit hooks ran\n"); });
}

// Run in a child of its own (a death test): the signals go to the whole process, and no other
// thread of the test binary may take them. Ends with 0 when all held; says what did not.
[[noreturn]] void hangupThenFailingWaits() {
  auto [flow, cancel] = base::with_cancel(base::Context::background());
  FlowSignals signals(cancel, std::chrono::hours(1));

  // A hang-up ends the flow as a terminate signal does.
  (void)kill(getpid(), SIGHUP);
  if (!eventually([&flow = flow] { return flow.done(); })) {
    (void)std::fputs("SIGHUP did not cancel the flow\n", stderr);
    _exit(1);
  }

  // With no descriptor allowed, every poll(2) of the waiter fails: the signal wakes it from the
  // poll it is in, and the next ones fail until the limit is back.
  std::this_thread::sleep_for(20ms);
  rlimit limit{};
  (void)getrlimit(RLIMIT_NOFILE, &limit);
  rlimit none = limit;
  none.rlim_cur = 1;
  (void)setrlimit(RLIMIT_NOFILE, &none);
  (void)kill(getpid(), SIGTERM);
  const auto cpu_before = processCPUTime();
  std::this_thread::sleep_for(500ms);
  const auto spent = processCPUTime() - cpu_before;
  (void)setrlimit(RLIMIT_NOFILE, &limit);
  if (spent > 100ms) {
    (void)std::fprintf(stderr, "the waiter spun: %lld ms of CPU in 500 ms\n",
                       static_cast<long long>(spent / 1ms));
    _exit(1);
  }
  // Once the error has passed, the waiter takes signals again.
  (void)kill(getpid(), SIGHUP);
  if (!eventually([] { return !pending(SIGHUP) && !pending(SIGTERM); })) {
    (void)std::fputs("the waiter gave up after the failed polls\n", stderr);
    _exit(1);
  }
  signals.release();
  _exit(0);
}

TEST(FlowSignals, HangupCancelsAndFailedWaitsDoNotSpin) {
  // The child starts afresh: a fork of this process would inherit the threads of other tests.
  VESK_THREADSAFE_DEATH_TESTS();
  EXPECT_EXIT(hangupThenFailingWaits(), ::testing::ExitedWithCode(0), "^$");
}

// A flow stuck where its context's end cannot reach it (a read or a command that never
// returns) does not keep the process: it ends with status 1, through its exit hooks, soon
// after the signal.
[[noreturn]] void stuckFlow() {
  auto [flow, cancel] = base::with_cancel(base::Context::background());
  sayWhenTheExitHooksRun();
  const FlowSignals signals(cancel, 100ms);
  (void)kill(getpid(), SIGTERM);
  for (;;) (void)pause();  // the flow's signals are blocked here: nothing wakes this thread
}

TEST(FlowSignals, AStuckFlowEndsWithStatusOneSoonAfterTheSignal) {
  VESK_THREADSAFE_DEATH_TESTS();
  EXPECT_EXIT(stuckFlow(), ::testing::ExitedWithCode(1), "^exit hooks ran\n$");
}

// A signal during a cleanup waits for its end, nested cleanups for the last one; it then takes
// effect as if it came then: the flow is cancelled, and a flow stuck after the cleanup still
// ends with status 1 soon after.
[[noreturn]] void signalHeldUntilTheCleanupsEnd() {
  auto [flow, cancel] = base::with_cancel(base::Context::background());
  sayWhenTheExitHooksRun();
  const FlowSignals signals(cancel, 100ms);
  {
    const CleanupInProgress outer;
    {
      const CleanupInProgress inner;
      (void)kill(getpid(), SIGTERM);
      if (!eventually([] { return !pending(SIGTERM); })) _exit(2);
    }
    std::this_thread::sleep_for(300ms);
    if (flow.done()) {
      (void)std::fputs("the signal cancelled the flow during the cleanup\n", stderr);
      _exit(2);
    }
  }
  if (!flow.done()) {
    (void)std::fputs("the end of the cleanup did not cancel the flow\n", stderr);
    _exit(2);
  }
  for (;;) (void)pause();
}

TEST(FlowSignals, ASignalDuringACleanupTakesEffectWhenItEnds) {
  VESK_THREADSAFE_DEATH_TESTS();
  EXPECT_EXIT(signalHeldUntilTheCleanupsEnd(), ::testing::ExitedWithCode(1), "^exit hooks ran\n$");
}

}  // namespace
}  // namespace vesk::provision
