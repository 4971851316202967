#include "base/context.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "base/quiet_thread.hpp"
#include "base/testing/death_test.hpp"
#include "base/testing/eventually.hpp"

namespace vesk::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, ChildEndsWithParentAndCancelDoesNotReachParent) {
  auto [parent, cancel_parent] = with_cancel(Context::background());
  auto [child, cancel_child] = with_cancel(parent);
  // One hour cannot pass during the test, so an ended grandchild can only be due to the cancelled
  // parent.
  auto [grandchild, cancel_grandchild] = with_timeout(child, 1h);

  auto [sibling, cancel_sibling] = with_cancel(parent);
  cancel_sibling();
  EXPECT_TRUE(sibling.done());
  EXPECT_FALSE(parent.done());

  cancel_parent();
  ASSERT_TRUE(grandchild.err().has_value());
  EXPECT_TRUE(is(*grandchild.err(), Canceled));
  EXPECT_EQ(child.err()->message(), "context canceled");
}

TEST(Context, ChildOfEndedParentIsBornEnded) {
  // A negative timeout puts the deadline in the past, so the parent is over before the child is
  // made. The child has to report the parent's DeadlineExceeded, not Canceled.
  auto [parent, cancel] = with_timeout(Context::background(), -1s);
  auto [child, cancel_child] = with_cancel(parent);
  ASSERT_TRUE(child.done());
  EXPECT_TRUE(is(*child.err(), DeadlineExceeded));
  EXPECT_EQ(child.err()->message(), "context deadline exceeded");
}

TEST(Context, DeadlineEndsContextWakesWaitersAndRunsCallbackOnce) {
  auto [ctx, cancel] = with_timeout(Context::background(), 30ms);
  std::atomic<int> calls{0};
  auto registration = ctx.on_done([&] { ++calls; });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ctx.sleep_for(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(is(*ctx.err(), DeadlineExceeded));
  // The timer thread wakes the sleeper before it runs the callback: dropping the registration
  // now could take the callback off the queue before it ran.
  EXPECT_TRUE(testing::eventually([&] { return calls.load() > 0; }));
  cancel();  // too late: the deadline's error stays, the callback does not run again
  EXPECT_TRUE(is(*ctx.err(), DeadlineExceeded));
  registration = DoneRegistration();
  EXPECT_EQ(calls.load(), 1);
}

TEST(Context, ChildDeadlineNeverLaterThanParent) {
  auto [parent, cancel] = with_timeout(Context::background(), 1s);
  auto [child, cancel_child] = with_timeout(parent, 1h);
  ASSERT_TRUE(child.deadline().has_value());
  // The child asks for 1h but gets the parent's deadline, 1s away.
  EXPECT_EQ(child.deadline(), parent.deadline());
  EXPECT_FALSE(Context::background().deadline().has_value());
}

TEST(Context, CancelFromAnotherThreadWakesSleeperPromptly) {
  auto [ctx, cancel] = with_cancel(Context::background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ctx.sleep_for(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  canceller.join();
}

TEST(Context, SleepReturnsTrueWhenTimePassesAndOnDoneRunsAtOnceWhenEnded) {
  auto [ctx, cancel] = with_cancel(Context::background());
  EXPECT_TRUE(ctx.sleep_for(1ms));
  cancel();
  int calls = 0;
  // The context has already ended, so the callback runs inside on_done, and the count is 1 by the
  // next line.
  auto registration = ctx.on_done([&] { ++calls; });
  EXPECT_EQ(calls, 1);
}

TEST(Context, DeregisteredCallbackNeverRuns) {
  auto [ctx, cancel] = with_cancel(Context::background());
  int calls = 0;
  {
    // The registration dies at the closing brace, which withdraws the callback before the cancel
    // below.
    auto registration = ctx.on_done([&] { ++calls; });
  }
  cancel();
  EXPECT_EQ(calls, 0);
}

TEST(Context, AskingPastTheDeadlineRunsNothingOnTheAskingThread) {
  const auto asking = std::this_thread::get_id();
  // The deadline timer's thread is held in a callback of a context whose deadline comes first.
  std::promise<std::thread::id> holding;
  std::promise<void> release;
  // Due at 200ms, ahead of the 250ms deadline below, so its callback occupies the timer thread
  // first.
  auto [blocker, cancel_blocker] = with_timeout(Context::background(), 200ms);
  const auto hold = blocker.on_done([&, released = release.get_future().share()] {
    holding.set_value(std::this_thread::get_id());
    // Waiting on the asking thread would deadlock, as that thread is the one that sets `release`;
    // skipping the wait lets ASSERT_NE report the failure instead.
    if (std::this_thread::get_id() != asking) released.wait();
  });
  const auto deadline = std::chrono::steady_clock::now() + 250ms;
  auto [ctx, cancel] = with_deadline(Context::background(), deadline);
  auto [child, cancel_child] = with_cancel(ctx);
  std::promise<std::thread::id> ended;
  const auto registration = child.on_done([&] { ended.set_value(std::this_thread::get_id()); });
  ASSERT_NE(holding.get_future().get(), asking);

  // From here ctx is overdue but the timer is still held, so the calls below meet a passed
  // deadline that nobody has acted on.
  std::this_thread::sleep_until(deadline + 20ms);
  (void)ctx.err();
  (void)child.done();
  (void)ctx.sleep_for(1ms);
  const auto late = ctx.on_done([] {});
  auto result = ended.get_future();
  // A zero wait only polls: a timeout means the child's callback has not run, on this thread or
  // another.
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);

  // Once free, the timer ends the context, and its child through it, with the deadline's error.
  release.set_value();
  EXPECT_NE(result.get(), asking);
  const auto why = child.err();
  EXPECT_TRUE(why && is(*why, DeadlineExceeded));
}

TEST(Context, ChildEndsWithItsRootWhenTheContextsBetweenAreDropped) {
  auto [root, cancel] = with_cancel(Context::background());
  // Only the grandchild's context is kept; the middle context and both cancel functions are
  // temporaries, gone at the end of this statement.
  const auto grandchild = with_timeout(with_cancel(root).ctx, 1h).ctx;
  std::atomic<int> calls{0};
  const auto registration = grandchild.on_done([&] { ++calls; });
  cancel();
  EXPECT_TRUE(grandchild.done());
  EXPECT_EQ(calls.load(), 1);
}

TEST(Context, ContextsDroppedWhileTheyEndOnOtherThreadsAreSafe) {
  // Deadlines spread over the time it takes to make and drop a child, so the timer ends some
  // while they are dropped.
  for (int round = 0; round < 400; ++round) {
    // The two remainders vary which deadline comes first: round 130 gives the parent 30us and the
    // child 10us, round 50 gives 50us and 10us, round 100 gives 0us and 20us.
    auto [parent, cancel] =
        with_timeout(Context::background(), std::chrono::microseconds(round % 100));
    std::atomic<int> calls{0};
    // Declared after `calls`, so the jthread is joined before the counter and the parent are
    // destroyed.
    const std::jthread canceller([cancel = cancel] { cancel(); });
    {
      auto [child, cancel_child] = with_timeout(parent, std::chrono::microseconds(round % 40));
      const auto registration = child.on_done([&] { ++calls; });
    }
    // The registration is gone by now, so the count is final; 0 and 1 are both right, depending on
    // who won the race.
    EXPECT_LE(calls.load(), 1);
  }
}

// The signal mask of the thread that runs `start`'s function.
template <typename Start>
sigset_t mask_of_thread(Start start) {
  auto seen = std::make_shared<std::promise<sigset_t>>();
  auto future = seen->get_future();
  start([seen] {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    seen->set_value(mask);
  });
  return future.get();
}

// The deadline timer's thread takes the program's signals no more than any side thread does,
// and leaves the fault signals open as they do, for the process's handlers.
TEST(Context, DeadlineTimerThreadBlocksWhatTheQuietThreadsBlock) {
  const sigset_t quiet = mask_of_thread([](std::function<void()> fn) { start_quiet_thread(fn); });
  DoneRegistration registration;
  auto [ctx, cancel] = with_timeout(Context::background(), 100ms);
  const sigset_t timer =
      mask_of_thread([&](std::function<void()> fn) { registration = ctx.on_done(fn); });
  for (int signo = 1; signo < SIGRTMIN; ++signo) {
    EXPECT_EQ(sigismember(&timer, signo), sigismember(&quiet, signo)) << "signal " << signo;
  }
  EXPECT_EQ(sigismember(&timer, SIGSEGV), 0);
  EXPECT_EQ(sigismember(&timer, SIGTERM), 1);
}

extern "C" void fault_handled(int /*signo*/) {
  constexpr char kText[] = "fault handled\n";
  (void)!::write(STDERR_FILENO, kText, sizeof kText - 1);
  ::_exit(7);
}

// Faults in a callback that a deadline runs, on the timer's thread; exits with 7 when the
// fault's handler runs.
void fault_on_the_timer_thread() {
  struct sigaction action {};
  action.sa_handler = fault_handled;
  ::sigaction(SIGSEGV, &action, nullptr);
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  auto [ctx, cancel] = with_timeout(Context::background(), 10ms);
  const auto registration = ctx.on_done([page] { (void)*static_cast<volatile const char*>(page); });
  std::this_thread::sleep_for(10s);
  ::_exit(0);
}

// A fault on the deadline timer's thread reaches the process's handler.
TEST(ContextDeathTest, FaultOnTheDeadlineTimerThreadReachesItsHandler) {
  VESK_THREADSAFE_DEATH_TESTS();
  EXPECT_EXIT(fault_on_the_timer_thread(), ::testing::ExitedWithCode(7), "fault handled");
}

TEST(Context, SaturatingAddClampsAtTheEndsOfTime) {
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(saturating_add(now, Nanos::max()), SteadyTime::max());
  // The exact sum would lie 1s below the smallest time point, so it clamps there.
  EXPECT_EQ(saturating_add(SteadyTime::min() + 1s, -2s), SteadyTime::min());
  EXPECT_EQ(saturating_add(now, 1s), now + 1s);
}

}  // namespace
}  // namespace vesk::base
