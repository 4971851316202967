#include "base/process_exit.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "base/logger.hpp"
#include "base/writer.hpp"

namespace vesk::base {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Each case runs in a forked child (a gtest death test) and checks its exit status and what
// it wrote to standard error.

TEST(ProcessExitDeathTest, RunsLiveHooksNewestFirstThenFlushesAndSkipsDestructors) {
  const auto body = [] {
    struct Noisy {
      Noisy(const Noisy&) = delete;
      Noisy() = default;
      Noisy& operator=(const Noisy&) = delete;
      ~Noisy() { stderr_writer().write("static destructor ran\n"); }
    };
    static const Noisy noisy;
    // Full buffering, so the text below reaches fd 2 only through the flush.
    static char buffer[256];
    (void)std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
    (void)std::fputs("buffered\n", stderr);

    static const std::optional<ExitHookRegistration> first(
        add_exit_hook([] { stderr_writer().write("first\n"); }));
    static const std::optional<ExitHookRegistration> second(
        add_exit_hook([] { stderr_writer().write("second\n"); }));
    static std::optional<ExitHookRegistration> removed(
        add_exit_hook([] { stderr_writer().write("removed hook ran\n"); }));
    removed.reset();
    exit_process(3);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(3), "^second\nfirst\nbuffered\n$");
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(3), Not(HasSubstr("ran")));
}

TEST(ProcessExitDeathTest, ConcurrentCallersRunTheHooksOnce) {
  const auto body = [] {
    static std::atomic<int> runs{0};
    static auto hook = add_exit_hook([] {
      stderr_writer().write("hook " + std::to_string(++runs) + "\n");
      std::this_thread::sleep_for(20ms);  // lets the other callers arrive meanwhile
    });
    const std::jthread a([] { exit_process(5); });
    const std::jthread b([] { exit_process(5); });
    exit_process(5);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(5), "^hook 1\n$");
}

TEST(ProcessExitDeathTest, HookMayEndTheProcessItself) {
  const auto body = [] {
    static auto hook = add_exit_hook([] { exit_process(4); });
    exit_process(3);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(4), "");
}

TEST(ProcessExitDeathTest, DroppingARunningHookWaitsForIt) {
  // The owner of a hook drops its registration while the hook runs on the exiting thread:
  // it must not go on (and, say, close the console) before the hook has finished.
  const auto body = [] {
    static std::atomic<bool> started{false};
    static std::optional<ExitHookRegistration> registration(add_exit_hook([] {
      started = true;
      std::this_thread::sleep_for(100ms);
      stderr_writer().write("hook done\n");
    }));
    std::thread owner([] {
      while (!started) std::this_thread::yield();
      registration.reset();
      stderr_writer().write("owner went on\n");
    });
    owner.detach();
    exit_process(0);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "^hook done\n$");
}

TEST(ProcessExitDeathTest, LogFatalWritesTheLineAndExitsWithOne) {
  EXPECT_EXIT(log_fatal("cannot continue"), ::testing::ExitedWithCode(1),
              "^error: cannot continue\n$");
}

}  // namespace
}  // namespace vesk::base
