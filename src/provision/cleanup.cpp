#include "provision/cleanup.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/duration.hpp"
#include "base/file.hpp"
#include "base/poll_timeout.hpp"
#include "base/process_exit.hpp"
#include "base/unique_fd.hpp"
#include "claim/token.hpp"
#include "provision/log.hpp"
#include "provision/signals.hpp"

namespace vesk::provision {

void CleanupOnce::run(const std::function<void()>& cleanup) {
  {
    std::unique_lock lock(mu_);
    if (state_ != State::idle) {
      cv_.wait(lock, [&] { return state_ == State::finished; });
      return;
    }
    state_ = State::running;
  }
  cleanup();
  {
    const std::lock_guard lock(mu_);
    state_ = State::finished;
  }
  cv_.notify_all();
}

CleanupOnce& processCleanupOnce() {
  static auto* once = new CleanupOnce();  // never destroyed: side threads may wait on it
  return *once;
}

namespace {

// Waits up to `limit` for the child `pid` to end: its wait status, or nothing when it is still
// running then. Fails when the child cannot be waited for.
base::Result<std::optional<int>> waitFor(pid_t pid, const std::string& path, base::Nanos limit) {
  const base::SteadyTime deadline = base::saturating_add(std::chrono::steady_clock::now(), limit);
  // A pidfd wakes the wait the moment the child ends; without one (an old kernel, an
  // emulator), the wait looks again every few milliseconds.
  const base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return std::optional<int>(status);
    if (got < 0 && errno != EINTR) return std::unexpected(base::os_error("wait", path, errno));
    const base::Nanos left = deadline - std::chrono::steady_clock::now();
    if (left <= base::Nanos::zero()) return std::optional<int>();
    const auto nap = std::min<base::Nanos>(left, std::chrono::milliseconds(pidfd ? 1000 : 10));
    if (pidfd) {
      pollfd ended{pidfd.get(), POLLIN, 0};
      (void)::poll(&ended, 1, base::poll_timeout(nap));
    } else {
      std::this_thread::sleep_for(nap);
    }
  }
}

// Starts `command` in a process group of its own, with the null device as its standard streams
// and this process's environment. The child starts with no signals blocked and default
// dispositions for those the flow catches or ignores.
base::Result<pid_t> spawn(const RebootCommand& command) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    posix_spawn_file_actions_addopen(&files, fd, "/dev/null", O_RDWR, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.path.c_str()));
  for (const std::string& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, command.path.c_str(), &files, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) return std::unexpected(base::os_error("exec", command.path, spawned));
  return pid;
}

// Runs `command` and waits for it, at most `limit`: a command still running then is killed
// with its process group. Succeeds when it started and exited with status 0.
base::Status run(const RebootCommand& command, base::Nanos limit) {
  const pid_t pid = VESK_TRY(spawn(command));
  std::optional<int> status;
  {
    // Whatever ends the program meanwhile leaves nothing of the command behind.
    const base::ExitHookRegistration killAtExit =
        base::add_exit_hook([pid] { (void)::kill(-pid, SIGKILL); });
    status = VESK_TRY(waitFor(pid, command.path, limit));
    if (!status) {
      (void)::kill(-pid, SIGKILL);
      // Only reaped: it counts as failed whatever its end.
      [[maybe_unused]] const auto reaped = waitFor(pid, command.path, std::chrono::seconds(1));
      return base::fail("no exit within " + base::format_duration(limit) + ": killed");
    }
  }
  if (WIFEXITED(*status)) {
    if (WEXITSTATUS(*status) == 0) return {};
    return base::fail("exit status " + std::to_string(WEXITSTATUS(*status)));
  }
  const char* name = sigdescr_np(WTERMSIG(*status));
  return base::fail(std::string("signal: ") + (name != nullptr ? name : "unknown"));
}

void countDown(base::Writer& out, base::Nanos tick) {
  out.write("\n");
  for (int n = 5; n >= 1; --n) {
    out.write("  Rebooting in " + std::to_string(n) + "...\n", base::Keep::state);
    std::this_thread::sleep_for(tick);
  }
  out.write("\n");
}

// Runs the reboot commands until one succeeds; ends the process with status 1 when none does.
void startReboot(const CleanupOptions& options) {
  for (const RebootCommand& command : options.rebootCommands) {
    if (run(command, options.commandTimeout)) return;
  }
  if (auto done = run(options.lastResort, options.commandTimeout); !done) {
    logf(base::JournalPriority::error, "reboot command failed: {}", done.error().message());
    base::exit_process(1);
  }
}

void cleanUp(const api::Client& client, const std::string& tokenFile,
             const CleanupOptions& options) {
  // Every step until the reboot has a limit of its own: a signal lets them finish, and a second
  // one ends the process.
  std::optional<CleanupInProgress> inProgress(std::in_place);
  logf("Cleaning up and rebooting to start over...");

  // A fresh context: the flow's may have ended by a signal, and the payload must still go.
  {
    auto [ctx, cancel] = base::with_timeout(base::Context::background(), options.forgetTimeout);
    if (auto forgot = client.ForgetRegistrationData(ctx); !forgot) {
      logf(base::JournalPriority::warning, "could not ask Snapd to forget the partial payload: {}",
           forgot.error().message());
    }
    cancel();
  }

  // Until the directory is synced, a power cut before the reboot brings the token back, and the
  // next start would show the token that was just given up.
  if (auto removed = claim::discard(tokenFile, options.syncDirectory); !removed) {
    logf(base::JournalPriority::warning, "could not remove token file {}: {}", tokenFile,
         removed.error().message());
  }

  countDown(options.output != nullptr ? *options.output : base::stdout_writer(), options.tick);
  startReboot(options);
  // The machine is going down: a signal that came during the cleanup cancels the flow now, and
  // so ends this wait at once, as one that comes during it does.
  inProgress.reset();
  (void)options.goingDown.sleep_for(options.rebootWait);
}

}  // namespace

void cleanupAndReboot(const api::Client& client, const std::string& tokenFile,
                      const CleanupOptions& options) {
  CleanupOnce& once = options.once != nullptr ? *options.once : processCleanupOnce();
  once.run([&] { cleanUp(client, tokenFile, options); });
}

}  // namespace vesk::provision
