#include "provision/cleanup.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <semaphore>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/testing/fake_snapd.hpp"
#include "base/logger.hpp"
#include "base/process_exit.hpp"
#include "base/testing/buffer_writer.hpp"
#include "base/testing/death_test.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/files.hpp"
#include "base/testing/log_capture.hpp"
#include "base/testing/temp_dir.hpp"
#include "provision/signals.hpp"

namespace vesk::provision {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kRegistration = "/v2/vesk/provisioning/registration-data";
constexpr const char* kCountdown =
    "\n  Rebooting in 5...\n  Rebooting in 4...\n  Rebooting in 3...\n  Rebooting in 2...\n"
    "  Rebooting in 1...\n\n";

// A fake command's behaviour: exit with a status, die by SIGKILL, not exist at all, or never
// return (with a child of its own that never returns either).
constexpr int kMissing = -1;
constexpr int kKilled = -9;
constexpr int kHangs = -2;

// The flow's signals blocked in the thread that makes it, and so in the threads it starts, as the
// flow does before it starts any: a signal sent to the process then waits for FlowSignals.
class FlowSignalsBlocked {
 public:
  FlowSignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signo : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, signo);
    pthread_sigmask(SIG_BLOCK, &set, &before_);
  }
  ~FlowSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  FlowSignalsBlocked(const FlowSignalsBlocked&) = delete;
  FlowSignalsBlocked& operator=(const FlowSignalsBlocked&) = delete;

 private:
  sigset_t before_{};
};

class Cleanup : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(token_) << "ABCD-EFGH-JKMN\n";
    snapd_.on("POST", kRegistration, api::testing::jsonAnswer(200, R"({"type":"sync"})"));
  }

  // A fake reboot command named `name` that records its arguments and standard streams in the
  // call log and then behaves as `status` says.
  std::string fake(const std::string& name, int status) const {
    const std::string path = dir_ + "/" + name;
    fs::remove(path);
    if (status == kMissing) return path;
    std::ofstream(path) << "#!/bin/sh\n"
                        << "echo \"$(basename \"$0\") $* <$(readlink /proc/$$/fd/0) "
                           ">$(readlink /proc/$$/fd/1) 2>$(readlink /proc/$$/fd/2)\" >> "
                        << dir_ << "/calls\n"
                        << behaviour(status);
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  std::string behaviour(int status) const {
    if (status == kKilled) return "kill -KILL $$\n";
    if (status == kHangs) return "sleep 1000 &\necho $! > " + dir_ + "/child\nwait\n";
    return "exit " + std::to_string(status) + "\n";
  }

  CleanupOptions options(int first, int second, int last) {
    CleanupOptions o;
    o.rebootCommands = {{fake("systemctl-a", first), {"reboot"}},
                        {fake("systemctl-b", second), {"reboot"}}};
    o.lastResort = {fake("reboot", last), {}};
    o.forgetTimeout = 2s;
    o.tick = 1ms;
    o.rebootWait = 1ms;
    o.commandTimeout = 10s;
    o.output = &out_;
    o.once = &once_;
    return o;
  }

  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::istringstream in(base::testing::read_text(dir_ + "/calls"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // First, before the fake snapd starts its threads.
  const FlowSignalsBlocked blocked_;
  // A death test's child ends through exit_process, which removes its directories too.
  base::testing::TempDir temp_{"vesk-cleanup"};
  const std::string dir_ = temp_.path();
  const std::string token_ = temp_ / "claiming-token";
  base::testing::BufferWriter out_;
  base::testing::LogCapture log_;
  CleanupOnce once_;
  api::testing::FakeSnapd snapd_;
  std::shared_ptr<api::Client> client_ =
      api::NewClient({api::WithSocketPath(snapd_.socketPath()), api::WithTimeout(5s)});
};

TEST_F(Cleanup, ForgetsPayloadRemovesTokenCountsDownAndReboots) {
  cleanupAndReboot(*client_, token_, options(0, 0, 0));

  const auto sent = snapd_.requests();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].body, R"({"action":"forget"})");
  EXPECT_FALSE(fs::exists(token_));
  EXPECT_EQ(out_.text(), kCountdown);
  EXPECT_EQ(log_.messages(),
            std::vector<std::string>{"Cleaning up and rebooting to start over..."});
  EXPECT_EQ(calls(),
            std::vector<std::string>{"systemctl-a reboot </dev/null >/dev/null 2>/dev/null"});
}

// systemd's SIGTERM as the machine goes down cancels the flow: the program must not hold up the
// reboot for the rest of its wait.
TEST_F(Cleanup, TheWaitAfterARebootEndsWithTheFlow) {
  CleanupOptions o = options(0, 0, 0);
  o.rebootWait = 30s;
  auto [flow, cancel] = base::with_cancel(base::Context::background());
  o.goingDown = flow;
  std::thread system_going_down([&] {
    while (calls().empty()) std::this_thread::sleep_for(1ms);
    cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  cleanupAndReboot(*client_, token_, o);
  system_going_down.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ(calls().size(), 1U);
}

// SIGTERM from systemd or an operator's ^C during the cleanup: each of its steps has a limit of its
// own, so the first signal lets them finish (the token goes, the reboot command runs) even where a
// flow would long have been ended, and then cancels the flow, which ends the wait for the reboot.
// A second signal ends the process at once, through its exit hooks, with status 1.
TEST_F(Cleanup, AFirstSignalLetsItFinishASecondEndsTheProcess) {
  VESK_THREADSAFE_DEATH_TESTS();
  api::testing::FakeAnswer slow = api::testing::jsonAnswer(200, R"({"type":"sync"})");
  slow.delay = 600ms;
  snapd_.on("POST", kRegistration, slow);
  const auto countingDown = [this](int n) {
    return base::testing::eventually(
        [&] { return out_.text().find("Rebooting in " + std::to_string(n)) != std::string::npos; });
  };
  const struct {
    const char* name;
    std::function<bool()> firstWhen;   // nullptr: before the cleanup starts
    std::function<bool()> secondWhen;  // nullptr: no second signal
    base::Nanos grace;
    int status;
    const char* report;
  } cases[] = {
      {"during the forget request", [this] { return snapd_.waitForRequests(1, 10s); }, nullptr,
       100ms, 0, "^token removed, 1 reboot command, flow cancelled\n$"},
      {"during the countdown", [&] { return countingDown(4); }, nullptr, 100ms, 0,
       "^token removed, 1 reboot command, flow cancelled\n$"},
      {"as the cleanup starts, the flow cancelled already", nullptr, nullptr, 100ms, 0,
       "^token removed, 1 reboot command, flow cancelled\n$"},
      // Without the second signal nothing would end the cleanup here.
      {"twice", [this] { return snapd_.waitForRequests(1, 10s); }, [&] { return countingDown(4); },
       std::chrono::hours(1), 1, "^exit hooks ran, token removed, no reboot command\n$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto underSignals = [&] {
      auto [flow, cancel] = base::with_cancel(base::Context::background());
      FlowSignals signals(cancel, c.grace);
      const auto report = [this](const char* what) {
        return std::string(what) + (fs::exists(token_) ? "token stayed" : "token removed") + ", " +
               (calls().empty() ? "no reboot command"
                                : std::to_string(calls().size()) + " reboot command");
      };
      static base::ExitHookRegistration hook;
      hook = base::add_exit_hook(
          [&] { base::stderr_writer().write(report("exit hooks ran, ") + "\n"); });
      CleanupOptions o = options(0, 0, 0);
      o.tick = 200ms;
      o.rebootWait = 30s;
      o.goingDown = flow;
      if (!c.firstWhen) {
        (void)::kill(::getpid(), SIGTERM);
        if (!base::testing::eventually([&flow = flow] { return flow.done(); })) _exit(3);
      }
      // Detached, so that an end by the second signal finds no thread left unjoined.
      std::binary_semaphore sent(0);
      std::thread([&] {
        if (c.firstWhen && c.firstWhen()) (void)::kill(::getpid(), SIGTERM);
        if (c.secondWhen && c.secondWhen()) (void)::kill(::getpid(), SIGINT);
        sent.release();
      }).detach();
      cleanupAndReboot(*client_, token_, o);
      sent.acquire();
      std::string line =
          report("") + (flow.done() ? ", flow cancelled\n" : ", flow not cancelled\n");
      hook = {};
      [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
      // Through the exit hooks, which remove the child's own directories.
      base::exit_process(0);
    };
    EXPECT_EXIT(underSignals(), ::testing::ExitedWithCode(c.status), c.report);
  }
}

TEST_F(Cleanup, TriesRebootCommandsInOrderUntilOneSucceeds) {
  const struct {
    int first, second, last;
    std::vector<std::string> called;
  } cases[] = {
      {1, 0, 0, {"systemctl-a", "systemctl-b"}},
      {kKilled, 0, 0, {"systemctl-a", "systemctl-b"}},
      {1, 1, 0, {"systemctl-a", "systemctl-b", "reboot"}},
      {kMissing, kMissing, 0, {"reboot"}},
  };
  for (const auto& c : cases) {
    fs::remove(dir_ + "/calls");
    std::ofstream(token_) << "ABCD-EFGH-JKMN\n";
    log_.clear();
    CleanupOnce once;
    CleanupOptions o = options(c.first, c.second, c.last);
    o.once = &once;
    cleanupAndReboot(*client_, token_, o);

    std::vector<std::string> called;
    for (const std::string& line : calls()) called.push_back(line.substr(0, line.find(' ')));
    EXPECT_EQ(called, c.called) << c.first << " " << c.second;
    // Failures of the first two are not reported.
    EXPECT_EQ(log_.lines().size(), 1U);
  }
}

TEST_F(Cleanup, NoRebootCommandEndsTheProcessWithStatusOne) {
  VESK_THREADSAFE_DEATH_TESTS();
  base::set_log_writer(nullptr);  // the death test reads the child's standard error
  EXPECT_EXIT(cleanupAndReboot(*client_, token_, options(1, kMissing, 3)),
              ::testing::ExitedWithCode(1),
              "\\[[0-9]{2}:[0-9]{2}:[0-9]{2}\\] error: reboot command failed: exit status 3\n");
  EXPECT_EXIT(cleanupAndReboot(*client_, token_, options(kMissing, kMissing, kMissing)),
              ::testing::ExitedWithCode(1),
              "\\] error: reboot command failed: exec /.*/reboot: No such file or directory\n");
}

// A reboot command that never returns (systemctl waiting on a busy manager) is killed, with
// everything it started, once its time is up, and the next one is tried.
TEST_F(Cleanup, ACommandThatNeverReturnsIsKilledWithItsGroupAndTheNextTried) {
  CleanupOptions o = options(kHangs, 0, 0);
  o.commandTimeout = 300ms;
  cleanupAndReboot(*client_, token_, o);

  std::vector<std::string> called;
  for (const std::string& line : calls()) called.push_back(line.substr(0, line.find(' ')));
  EXPECT_EQ(called, (std::vector<std::string>{"systemctl-a", "systemctl-b"}));
  const pid_t child = std::stoi(base::testing::read_text(dir_ + "/child"));
  EXPECT_TRUE(base::testing::eventually([child] {
    const std::string stat = "/proc/" + std::to_string(child) + "/stat";
    return !fs::exists(stat) || base::testing::read_text(stat).find(") Z ") != std::string::npos;
  })) << "the command's own child outlived it";
}

TEST_F(Cleanup, ALastResortThatNeverReturnsEndsTheProcessWithStatusOne) {
  VESK_THREADSAFE_DEATH_TESTS();
  base::set_log_writer(nullptr);  // the death test reads the child's standard error
  CleanupOptions o = options(1, 1, kHangs);
  o.commandTimeout = 200ms;
  EXPECT_EXIT(cleanupAndReboot(*client_, token_, o), ::testing::ExitedWithCode(1),
              "\\] error: reboot command failed: no exit within 200ms: killed\n");
}

TEST_F(Cleanup, SnapdFailureIsAWarningAndTheTokenStillGoes) {
  api::testing::FakeSnapd rejecting;
  rejecting.on("POST", kRegistration, api::testing::errorAnswer(500, "cannot forget"));
  api::testing::FakeSnapd silent;
  silent.on("POST", kRegistration, api::testing::neverAnswer());
  const struct {
    std::string socket;
    std::string cause;
  } cases[] = {
      {dir_ + "/no-snapd.socket", "No such file or directory"},
      {rejecting.socketPath(), "snapd: cannot forget (status 500)"},
      {silent.socketPath(), "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    std::ofstream(token_) << "ABCD-EFGH-JKMN\n";
    log_.clear();
    out_.clear();
    CleanupOnce once;
    CleanupOptions o = options(0, 0, 0);
    o.once = &once;
    o.forgetTimeout = 200ms;
    cleanupAndReboot(*api::NewClient({api::WithSocketPath(c.socket)}), token_, o);

    const auto lines = log_.messages();
    ASSERT_EQ(lines.size(), 2U) << c.socket;
    EXPECT_TRUE(
        lines[1].starts_with("warning: could not ask Snapd to forget the partial payload: "))
        << lines[1];
    EXPECT_TRUE(lines[1].ends_with(c.cause)) << lines[1];
    EXPECT_FALSE(fs::exists(token_));
    EXPECT_EQ(out_.text(), kCountdown);
  }
}

// Only a token file is removed: anything else at the path is left alone with a warning that
// says what it is, and the reboot goes on. Nothing there is fine.
TEST_F(Cleanup, TokenFileMissingIsFineAnythingButATokenFileStaysWithAWarning) {
  const std::string elsewhere = dir_ + "/elsewhere";
  fs::create_directory(elsewhere);
  const std::string device = elsewhere + "/null";
  const struct {
    const char* name;
    std::function<bool()> make;
    std::string cause;
    fs::file_type stays;
  } cases[] = {
      {"missing", [] { return true; }, "", fs::file_type::not_found},
      {"directory", [&] { return fs::create_directory(token_); },
       token_ + " is a directory, not a regular file", fs::file_type::directory},
      {"character device",
       [&] { return ::mknod(token_.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0; },
       token_ + " is a character device, not a regular file", fs::file_type::character},
      {"link to a character device",
       [&] {
         fs::create_symlink(device, token_);
         return ::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
       },
       device + " is a character device, not a regular file", fs::file_type::symlink},
      {"FIFO", [&] { return ::mkfifo(token_.c_str(), 0600) == 0; },
       token_ + " is a FIFO, not a regular file", fs::file_type::fifo},
      {"regular file larger than a token file",
       [&] { return !!(std::ofstream(token_) << std::string(64 * 1024, 'd')); },
       token_ + " is a regular file of 65536 bytes, too large for a token file (at most 4096)",
       fs::file_type::regular},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(token_);
    fs::remove(device);
    fs::remove(dir_ + "/calls");
    if (!c.make()) {
      std::cout << "skipped row " << c.name << ": not possible here\n";
      continue;
    }
    CleanupOnce once;
    CleanupOptions o = options(0, 0, 0);
    o.once = &once;
    log_.clear();
    out_.clear();
    cleanupAndReboot(*client_, token_, o);

    std::vector<std::string> want = {"Cleaning up and rebooting to start over..."};
    if (!c.cause.empty()) {
      want.push_back("warning: could not remove token file " + token_ + ": " + c.cause);
    }
    EXPECT_EQ(log_.messages(), want);
    EXPECT_EQ(fs::symlink_status(token_).type(), c.stays);
    if (c.stays == fs::file_type::symlink) {
      EXPECT_EQ(fs::symlink_status(device).type(), fs::file_type::character);
    }
    EXPECT_EQ(out_.text(), kCountdown);
    EXPECT_EQ(calls().size(), 1U) << "the reboot goes on";
  }
}

// The removal is made durable before the reboot, in the directory that held the file: through a
// link, the file the link leads to is removed (the link stays, as the token's write keeps it),
// and its directory is the one synced.
TEST_F(Cleanup, RemovalIsSyncedInTheDirectoryOfTheFileBeforeTheCountdown) {
  const std::string elsewhere = dir_ + "/elsewhere";
  fs::create_directory(elsewhere);
  const std::string real = elsewhere + "/real-token";
  const struct {
    const char* name;
    std::string path;
    bool link;
    std::string removed;
    std::vector<std::string> synced;
  } cases[] = {
      {"regular file", token_, false, token_, {dir_}},
      {"link to a file elsewhere", token_, true, real, {elsewhere}},
      {"missing", dir_ + "/missing-token", false, dir_ + "/missing-token", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(token_);
    std::ofstream(c.link ? real : token_) << "ABCD-EFGH-JKMN\n";
    if (c.link) fs::create_symlink(real, token_);
    std::vector<std::string> synced;
    CleanupOnce once;
    CleanupOptions o = options(0, 0, 0);
    o.once = &once;
    out_.clear();
    o.syncDirectory = [&](const std::string& dir) {
      EXPECT_EQ(fs::symlink_status(c.removed).type(), fs::file_type::not_found)
          << "synced before the removal";
      EXPECT_EQ(out_.text(), "") << "synced after the countdown began";
      synced.push_back(dir);
    };
    cleanupAndReboot(*client_, c.path, o);
    EXPECT_EQ(synced, c.synced);
    EXPECT_EQ(fs::symlink_status(c.removed).type(), fs::file_type::not_found);
    if (c.link) {
      EXPECT_TRUE(fs::is_symlink(token_)) << "the link stays";
    }
  }
}

// An expiry cleanup and the reset key's may start together: the device is cleaned up and
// rebooted once, and the later caller returns only after the first cleanup has.
TEST_F(Cleanup, ConcurrentCleanupsRunOnce) {
  api::testing::FakeSnapd slow;
  api::testing::FakeAnswer answer = api::testing::jsonAnswer(200, R"({"type":"sync"})");
  answer.delay = 200ms;
  slow.on("POST", kRegistration, answer);
  const auto client = api::NewClient({api::WithSocketPath(slow.socketPath())});
  const CleanupOptions o = options(0, 0, 0);

  std::thread first([&] { cleanupAndReboot(*client, token_, o); });
  ASSERT_TRUE(slow.waitForRequests(1, 10s));
  cleanupAndReboot(*client, token_, o);
  EXPECT_EQ(out_.text(), kCountdown);  // the first one had finished
  first.join();
  cleanupAndReboot(*client, token_, o);  // a late one returns at once

  EXPECT_EQ(slow.requests().size(), 1U);
  EXPECT_EQ(calls().size(), 1U);
  EXPECT_EQ(out_.text(), kCountdown);
  EXPECT_EQ(log_.lines().size(), 1U);
}

}  // namespace
}  // namespace vesk::provision
