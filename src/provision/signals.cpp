#include "provision/signals.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "base/poll_timeout.hpp"
#include "base/process_exit.hpp"
#include "base/unique_fd.hpp"

namespace vesk::provision {

namespace {

sigset_t flowSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// How long the waiter rests after a failed poll(2): an error that lasts (no memory, a lowered
// descriptor limit) must not spin a core, and when it passes the signals are taken again.
constexpr std::chrono::milliseconds kFirstRetryDelay{10};
constexpr std::chrono::milliseconds kLastRetryDelay{1000};
// The longest single wait for the end: the clock is looked at again at least this often.
constexpr std::chrono::milliseconds kLongestWait{60000};

}  // namespace

// The waiting thread's end of things. It outlives the FlowSignals when the flow returns while
// the thread or a CleanupInProgress still runs; the last of them closes the descriptors.
struct FlowSignals::Waiter {
  base::UniqueFd signalFD;
  base::UniqueFd stopFD;
  base::UniqueFd wakeFD;  // written when endBy is set from another thread
  const base::CancelFunc cancel;
  const base::Nanos grace;

  std::mutex mu;
  // When the process ends if it has not by then; set by the signal that cancelled the flow.
  std::optional<base::SteadyTime> endBy;  // guarded by mu
  int cleanups = 0;                       // guarded by mu: CleanupInProgress alive
  bool held = false;  // guarded by mu: a signal came during the cleanups, to act on after them

  Waiter(base::CancelFunc flowCancel, base::Nanos flowGrace)
      : cancel(std::move(flowCancel)), grace(flowGrace) {}
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Takes signals until told to stop; the first one cancels the flow, and when the process has
  // not ended `grace` later (something it waits on is stuck), ends it with status 1. During a
  // cleanup the first one is held until the cleanup ends, and a second one ends the process.
  void run() {
    pollfd fds[3] = {
        {signalFD.get(), POLLIN, 0}, {stopFD.get(), POLLIN, 0}, {wakeFD.get(), POLLIN, 0}};
    std::chrono::milliseconds retryDelay = kFirstRetryDelay;
    for (;;) {
      const std::optional<base::SteadyTime> end = endTime();
      if (end && std::chrono::steady_clock::now() >= *end) base::exit_process(1);
      const int ready = ::poll(fds, 3, pollTimeout(end));
      if (ready < 0) {
        if (errno != EINTR) {
          std::this_thread::sleep_for(retryDelay);
          retryDelay = std::min(retryDelay * 2, kLastRetryDelay);
        }
        continue;
      }
      retryDelay = kFirstRetryDelay;
      if (fds[1].revents != 0) return;
      if (fds[2].revents != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto got = ::read(wakeFD.get(), &count, sizeof count);
      }
      if (fds[0].revents == 0) continue;
      signalfd_siginfo info;
      if (::read(signalFD.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
      take();
    }
  }

  std::optional<base::SteadyTime> endTime() {
    const std::lock_guard lock(mu);
    return endBy;
  }

  void take() {
    std::unique_lock lock(mu);
    if (cleanups > 0) {
      if (!held) {
        held = true;
        return;
      }
      // Asked twice: the person or the system will not wait for the cleanup.
      lock.unlock();
      base::limit_exit_wait(std::chrono::steady_clock::now());
      base::exit_process(1);
    }
    if (!endBy) startEnd(lock);
  }

  // Cancels the flow and sets the end `grace` from now.
  void startEnd(std::unique_lock<std::mutex>& lock) {
    endBy = base::saturating_add(std::chrono::steady_clock::now(), grace);
    // Whatever ends the process from now on waits for the console no longer than this.
    base::limit_exit_wait(*endBy);
    lock.unlock();
    cancel();
  }

  void enterCleanup() {
    const std::lock_guard lock(mu);
    if (cleanups++ > 0 || !endBy) return;
    // The flow was cancelled by a signal as the cleanup began: its end waits for the cleanup.
    endBy.reset();
    held = true;
  }

  void leaveCleanup() {
    std::unique_lock lock(mu);
    if (--cleanups > 0 || !held) return;
    held = false;
    startEnd(lock);
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeFD.get(), &one, sizeof one);
  }

  // poll(2)'s timeout until `endBy`: none while no signal came.
  static int pollTimeout(const std::optional<base::SteadyTime>& endBy) {
    return endBy ? base::poll_timeout_until(*endBy, kLongestWait) : -1;
  }
};

namespace {

// The waiter of the FlowSignals that catches the signals now, for CleanupInProgress.
struct ActiveWaiter {
  std::mutex mu;
  std::weak_ptr<FlowSignals::Waiter> waiter;  // guarded by mu
};

ActiveWaiter& activeWaiter() {
  static auto* const active = new ActiveWaiter();  // never destroyed: side threads use it
  return *active;
}

}  // namespace

FlowSignals::FlowSignals(base::CancelFunc cancel, base::Nanos grace) : cancel_(std::move(cancel)) {
  const sigset_t set = flowSignalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto waiter = std::make_shared<Waiter>(cancel_, grace);
  waiter->signalFD.reset(::signalfd(-1, &set, SFD_CLOEXEC));
  waiter->stopFD.reset(::eventfd(0, EFD_CLOEXEC));
  waiter->wakeFD.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!waiter->signalFD || !waiter->stopFD || !waiter->wakeFD) {
    // Without a way to take the signals, leave them their default effect.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return;
  }
  waiter_ = waiter;
  {
    ActiveWaiter& active = activeWaiter();
    const std::lock_guard lock(active.mu);
    active.waiter = waiter;
  }
  std::thread([waiter] { waiter->run(); }).detach();
}

void ignoreBrokenPipes() {
  (void)::signal(SIGPIPE, SIG_IGN);
}

void FlowSignals::release() {
  cancel_();
  if (!waiter_) return;
  {
    ActiveWaiter& active = activeWaiter();
    const std::lock_guard lock(active.mu);
    if (active.waiter.lock() == waiter_) active.waiter.reset();
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(waiter_->stopFD.get(), &one, sizeof one);
  waiter_.reset();
  // A signal that arrived after the waiter stopped is still pending: unblocking delivers it
  // with its default effect, as if it had come after the flow.
  const sigset_t set = flowSignalSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

CleanupInProgress::CleanupInProgress() {
  {
    ActiveWaiter& active = activeWaiter();
    const std::lock_guard lock(active.mu);
    waiter_ = active.waiter.lock();
  }
  if (waiter_) waiter_->enterCleanup();
}

CleanupInProgress::~CleanupInProgress() {
  if (waiter_) waiter_->leaveCleanup();
}

}  // namespace vesk::provision
