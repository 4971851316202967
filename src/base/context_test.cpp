#include "base/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vesk::base {
namespace {

using namespace std::chrono_literals;

TEST(Error, WrapKeepsCauseReachableByIdentity) {
  const Error sentinel("snapd: no serial assertion yet");
  const Error same_text("snapd: no serial assertion yet");
  const Error wrapped = Error::wrap("outer: ", Error::wrap("inner: ", sentinel));
  EXPECT_EQ(wrapped.message(), "outer: inner: snapd: no serial assertion yet");
  EXPECT_TRUE(is(wrapped, sentinel));
  EXPECT_FALSE(is(wrapped, same_text));
  EXPECT_FALSE(is(sentinel, wrapped));
  const Error copy = sentinel;
  EXPECT_TRUE(is(copy, sentinel));
}

TEST(Context, ChildEndsWithParentAndCancelDoesNotReachParent) {
  auto [parent, cancel_parent] = with_cancel(Context::background());
  auto [child, cancel_child] = with_cancel(parent);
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
  cancel();  // too late: the deadline's error stays, the callback does not run again
  EXPECT_TRUE(is(*ctx.err(), DeadlineExceeded));
  // The timer thread may still be finishing the callback run; deregistration waits for it.
  registration = DoneRegistration();
  EXPECT_EQ(calls.load(), 1);
}

TEST(Context, ChildDeadlineNeverLaterThanParent) {
  auto [parent, cancel] = with_timeout(Context::background(), 1s);
  auto [child, cancel_child] = with_timeout(parent, 1h);
  ASSERT_TRUE(child.deadline().has_value());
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
  auto registration = ctx.on_done([&] { ++calls; });
  EXPECT_EQ(calls, 1);
}

TEST(Context, DeregisteredCallbackNeverRuns) {
  auto [ctx, cancel] = with_cancel(Context::background());
  int calls = 0;
  {
    auto registration = ctx.on_done([&] { ++calls; });
  }
  cancel();
  EXPECT_EQ(calls, 0);
}

TEST(Context, SaturatingAddClampsAtTheEndsOfTime) {
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(saturating_add(now, Nanos::max()), SteadyTime::max());
  EXPECT_EQ(saturating_add(SteadyTime::min() + 1s, -2s), SteadyTime::min());
  EXPECT_EQ(saturating_add(now, 1s), now + 1s);
}

}  // namespace
}  // namespace vesk::base
