#include "provision/reset_key.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process_exit.hpp"
#include "base/testing/death_test.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"

namespace vesk::provision {
namespace {

using namespace std::chrono_literals;
using base::testing::eventually;
using Chunks = std::vector<std::string>;

std::string show(const Chunks& chunks) {
  std::string shown;
  for (const std::string& chunk : chunks) {
    for (const char ch : chunk) shown += fmt::format("{:02x} ", static_cast<unsigned char>(ch));
    shown += "| ";
  }
  return shown;
}

TEST(ResetKeyScanner, RecognisesAltRAcrossReads) {
  struct Case {
    Chunks chunks;
    bool reset;
  };
  const std::vector<Case> cases = {
      {{"\x1br"}, true},
      {{"\x1bR"}, true},
      {{"\xf2"}, true},
      {{"\x1b", "r"}, true},
      {{"ab\x1b", "Rxyz"}, true},
      {{"abc", "\xf2"}, true},
      {{"\xd2"}, false},
      {{"r"}, false},
      {{"R"}, false},
      {{"\x1b\x1br"}, false},
      {{"\x1b", "\x1b", "r"}, false},
      {{"\x1bxr"}, false},
      {{"\x1b", "x", "r"}, false},
      {{"\x1b", ""}, false},
      {{"\x1b\x12"}, false},  // Ctrl+R: only the case bit may differ from "r"
  };
  for (const Case& c : cases) {
    ResetKeyScanner scanner;
    bool reset = false;
    for (const std::string& chunk : c.chunks) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(chunk.data());
      reset = reset || scanner.feed({bytes, chunk.size()});
    }
    EXPECT_EQ(reset, c.reset) << show(c.chunks);
  }
}

TEST(ResetSignal, HoldsOneNotificationAndWakesOnContextEnd) {
  ResetSignal signal;
  signal.notify();
  signal.notify();  // dropped: the slot is full
  EXPECT_TRUE(signal.wait(base::Context::background()));

  auto [ctx, cancel] = base::with_cancel(base::Context::background());
  std::thread canceller([&cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  EXPECT_FALSE(signal.wait(ctx));
  canceller.join();

  std::thread notifier([&signal] {
    std::this_thread::sleep_for(20ms);
    signal.notify();
  });
  EXPECT_TRUE(signal.wait(base::Context::background()));
  notifier.join();
}

// How many of this process's descriptors refer to `path`.
int openCount(const std::string& path) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) == path) ++count;
  }
  return count;
}

// How many descriptors this process has open.
int fdCount() {
  const auto entries = std::filesystem::directory_iterator("/proc/self/fd");
  return static_cast<int>(std::distance(begin(entries), end(entries)));
}

bool sameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::equal(std::begin(a.c_cc), std::end(a.c_cc), b.c_cc);
}

// A pseudo-terminal standing in for the console: the test types on the master side and
// inspects the slave's settings through a descriptor of its own.
class ResetKeyConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    std::array<char, 64> name{};
    ASSERT_EQ(openpty(&master_, &slave_, name.data(), nullptr, nullptr), 0);
    path_ = name.data();
    ASSERT_EQ(tcgetattr(slave_, &original_), 0);
    ASSERT_EQ(original_.c_lflag & ICANON, ICANON);  // a cooked terminal to begin with
    baselineFDs_ = fdCount();
  }
  void TearDown() override {
    flow_.cancel();
    close(master_);
    close(slave_);
  }

  termios settings() const {
    termios now{};
    EXPECT_EQ(tcgetattr(slave_, &now), 0);
    return now;
  }

  // Types `chunk` and waits until the watcher has read it, so that the next chunk comes in a
  // read of its own.
  void type(const std::string& chunk) const {
    ASSERT_EQ(write(master_, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(eventually([&] {
      int queued = -1;
      return ioctl(slave_, FIONREAD, &queued) == 0 && queued == 0;
    }));
  }

  // The console and the wake-up descriptor are closed and the settings are as before.
  bool watcherReleased() const {
    return eventually([&] { return fdCount() == baselineFDs_; }) &&
           sameSettings(settings(), original_);
  }

  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  termios original_{};
  int baselineFDs_ = 0;
  base::ContextWithCancel flow_ = base::with_cancel(base::Context::background());
};

TEST_F(ResetKeyConsole, AltRFiresOnceAndReleasesTheConsole) {
  const std::vector<Chunks> sequences = {{"\x1br"}, {"\x1b", "R"}, {"ab", "\xf2"}};
  for (const Chunks& chunks : sequences) {
    auto [flow, cancel] = base::with_cancel(base::Context::background());
    const auto signal = watchForReset(flow, path_);
    EXPECT_EQ(openCount(path_), 2) << show(chunks);
    const termios raw = settings();
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0U);
    EXPECT_EQ(raw.c_oflag, original_.c_oflag);  // output on the same console keeps its line ends
    EXPECT_EQ(raw.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(raw.c_cc[VMIN], 1);

    for (const std::string& chunk : chunks) type(chunk);
    auto [guard, stop_guard] = base::with_timeout(base::Context::background(), 10s);
    EXPECT_TRUE(signal->wait(guard)) << show(chunks);
    EXPECT_TRUE(watcherReleased()) << show(chunks);
    // It fires at most once, and the flow's end afterwards changes nothing.
    cancel();
    auto [brief, stop_brief] = base::with_timeout(base::Context::background(), 50ms);
    EXPECT_FALSE(signal->wait(brief));
  }
}

TEST_F(ResetKeyConsole, OtherKeysKeepWatchingUntilTheFlowEnds) {
  const auto signal = watchForReset(flow_.ctx, path_);
  for (const std::string chunk : {"r", "\xd2", "\x1b", "x", "r", "\x1b\x1br"}) type(chunk);
  auto [brief, stop_brief] = base::with_timeout(base::Context::background(), 200ms);
  EXPECT_FALSE(signal->wait(brief));
  EXPECT_EQ(openCount(path_), 2);  // still watching

  flow_.cancel();
  EXPECT_TRUE(watcherReleased());
  EXPECT_FALSE(signal->wait(flow_.ctx));
  // Nothing was ever written to the console.
  pollfd out{master_, POLLIN, 0};
  EXPECT_EQ(poll(&out, 1, 0), 0);
}

TEST_F(ResetKeyConsole, FlowAlreadyEndedRestoresAtOnce) {
  flow_.cancel();
  const auto signal = watchForReset(flow_.ctx, path_);
  EXPECT_TRUE(watcherReleased());
}

TEST_F(ResetKeyConsole, HangupStopsTheWatcher) {
  const auto signal = watchForReset(flow_.ctx, path_);
  close(master_);
  master_ = -1;
  // The slave's name is gone with the master, so count descriptors instead.
  EXPECT_TRUE(eventually([&] { return fdCount() == baselineFDs_ - 1; }));
}

// The child half of the tests below, run in a fresh copy of this binary (a fork of a process
// with threads could inherit a lock held by one of them): raw mode on, then a process exit
// without the flow ever ending, unless a signal ends the process first.
constexpr const char* kChildVar = "VESK_RESET_KEY_RAW_CHILD";

[[noreturn]] void rawChild(const char* spec) {
  std::istringstream in(spec);
  std::string console;
  int ready = -1;
  int go = -1;
  in >> console >> ready >> go;
  const rlimit no_core{0, 0};  // the tests end some children by a signal that dumps core
  setrlimit(RLIMIT_CORE, &no_core);
  [[maybe_unused]] const auto signal = watchForReset(base::Context::background(), console);
  char byte = 'x';
  if (write(ready, &byte, 1) != 1 || read(go, &byte, 1) != 1) _exit(99);
  base::exit_process(3);
}

// A child that holds the console raw: its process id, and the pipe end that lets it exit.
struct RawChild {
  pid_t pid = -1;
  int go = -1;
};

RawChild spawnRawChild(const std::string& console, const std::string& testName) {
  std::array<int, 2> ready{};
  std::array<int, 2> go{};
  EXPECT_EQ(pipe(ready.data()), 0);
  EXPECT_EQ(pipe(go.data()), 0);
  const std::string filter = "--gtest_filter=ResetKeyConsole." + testName;
  const std::string child_var = fmt::format("{}={} {} {}", kChildVar, console, ready[1], go[0]);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(child_var.c_str()));
  env.push_back(nullptr);
  // A cross build's test runs under an emulator, which must run the child too.
  std::vector<std::string> words = base::testing::emulator_command();
  words.push_back(std::filesystem::read_symlink("/proc/self/exe"));
  words.push_back(filter);
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  RawChild child;
  EXPECT_EQ(posix_spawnp(&child.pid, argv[0], nullptr, nullptr, argv.data(), env.data()), 0);
  // Only the child keeps these ends, so that each side sees the other's exit as end of file.
  close(ready[1]);
  close(go[0]);
  char byte = 0;
  EXPECT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  child.go = go[1];
  return child;
}

// The child's instructions when this process is the child, else null.
const char* rawChildSpec() {
  return std::getenv(kChildVar);  // NOLINT(concurrency-mt-unsafe): nothing sets it
}

TEST_F(ResetKeyConsole, ExitWhileRawRestoresTheConsole) {
  if (const char* spec = rawChildSpec()) rawChild(spec);
  const RawChild child = spawnRawChild(path_, "ExitWhileRawRestoresTheConsole");
  EXPECT_EQ(settings().c_lflag & ICANON, 0U);  // the child has the console in raw mode
  char byte = 'x';
  ASSERT_EQ(write(child.go, &byte, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_TRUE(sameSettings(settings(), original_));
  close(child.go);
}

// A crash, or a signal that ends the process by default, gives the console back, and the
// process still dies by that signal.
TEST_F(ResetKeyConsole, FatalSignalWhileRawRestoresTheConsole) {
  if (const char* spec = rawChildSpec()) rawChild(spec);
  for (const int signo : {SIGSEGV, SIGABRT, SIGQUIT}) {
    const RawChild child = spawnRawChild(path_, "FatalSignalWhileRawRestoresTheConsole");
    EXPECT_EQ(settings().c_lflag & ICANON, 0U) << "signal " << signo;
    ASSERT_EQ(kill(child.pid, signo), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "signal " << signo;
    EXPECT_EQ(WTERMSIG(status), signo);
    EXPECT_TRUE(sameSettings(settings(), original_)) << "signal " << signo;
    close(child.go);
  }
}

TEST(ResetKey, NoTerminalMeansNoKeyAndNoOutput) {
  const base::testing::TempDir dir("vesk-reset-key");
  const std::string plain = dir / "reset_key_plain_file";
  std::ofstream(plain) << "\x1br\xf2";
  for (const std::string& path : {dir / "no-such-console", plain}) {
    auto [flow, cancel] = base::with_cancel(base::Context::background());
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const auto signal = watchForReset(flow, path);
    auto [brief, stop_brief] = base::with_timeout(base::Context::background(), 100ms);
    EXPECT_FALSE(signal->wait(brief)) << path;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(openCount(path), 0) << path;
    cancel();
  }
}

}  // namespace
}  // namespace vesk::provision
