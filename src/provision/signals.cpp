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
#include <optional>
#include <thread>

#include "base/process_exit.hpp"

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

}  // namespace

// The waiting thread's end of things. It outlives the FlowSignals when the flow returns while
// the thread still runs; the thread closes the descriptors when it ends.
struct FlowSignals::Waiter {
  int signalFD = -1;
  int stopFD = -1;

  ~Waiter() {
    if (signalFD >= 0) ::close(signalFD);
    if (stopFD >= 0) ::close(stopFD);
  }

  // Takes signals until told to stop; the first one cancels the flow, and when the process has
  // not ended `grace` later (something it waits on is stuck), ends it with status 1.
  void run(const base::CancelFunc& cancel, base::Nanos grace) const {
    pollfd fds[2] = {{signalFD, POLLIN, 0}, {stopFD, POLLIN, 0}};
    std::chrono::milliseconds retryDelay = kFirstRetryDelay;
    std::optional<base::SteadyTime> endBy;
    for (;;) {
      if (endBy && std::chrono::steady_clock::now() >= *endBy) base::exit_process(1);
      const int ready = ::poll(fds, 2, pollTimeout(endBy));
      if (ready < 0) {
        if (errno != EINTR) {
          std::this_thread::sleep_for(retryDelay);
          retryDelay = std::min(retryDelay * 2, kLastRetryDelay);
        }
        continue;
      }
      retryDelay = kFirstRetryDelay;
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      signalfd_siginfo info;
      if (::read(signalFD, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
      if (endBy) continue;
      endBy = base::saturating_add(std::chrono::steady_clock::now(), grace);
      // Whatever ends the process from now on waits for the console no longer than this.
      base::limit_exit_wait(*endBy);
      cancel();
    }
  }

  // poll(2)'s timeout until `endBy`: none while no signal came.
  static int pollTimeout(const std::optional<base::SteadyTime>& endBy) {
    if (!endBy) return -1;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*endBy - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60000));
  }
};

FlowSignals::FlowSignals(base::CancelFunc cancel, base::Nanos grace) : cancel_(std::move(cancel)) {
  const sigset_t set = flowSignalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto waiter = std::make_shared<Waiter>();
  waiter->signalFD = ::signalfd(-1, &set, SFD_CLOEXEC);
  waiter->stopFD = ::eventfd(0, EFD_CLOEXEC);
  if (waiter->signalFD < 0 || waiter->stopFD < 0) {
    // Without a way to take the signals, leave them their default effect.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return;
  }
  waiter_ = waiter;
  std::thread([waiter, cancel = cancel_, grace] { waiter->run(cancel, grace); }).detach();
}

void ignoreBrokenPipes() {
  (void)::signal(SIGPIPE, SIG_IGN);
}

void FlowSignals::release() {
  cancel_();
  if (!waiter_) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(waiter_->stopFD, &one, sizeof one);
  waiter_.reset();
  // A signal that arrived after the waiter stopped is still pending: unblocking delivers it
  // with its default effect, as if it had come after the flow.
  const sigset_t set = flowSignalSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace vesk::provision
