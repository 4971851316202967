#include "provision/reset_key.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>
#include <utility>

#include "base/process_exit.hpp"
#include "base/quiet_thread.hpp"
#include "base/unique_fd.hpp"
#include "provision/console_rescue.hpp"

namespace vesk::provision {

void ResetSignal::notify() {
  {
    const std::lock_guard lock(mu_);
    if (pending_) return;
    pending_ = true;
  }
  cv_.notify_all();
}

bool ResetSignal::wait(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  if (!cv_.wait(lock, ctx.stop_token(), [this] { return pending_; })) return false;
  pending_ = false;
  return true;
}

bool ResetKeyScanner::feed(std::span<const unsigned char> bytes) {
  for (const unsigned char byte : bytes) {
    if (escape_) {
      if ((byte | 0x20U) == 'r') return true;
      escape_ = false;
    } else if (byte == 0x1B) {
      escape_ = true;
    } else if (byte == 0xF2) {
      return true;
    }
  }
  return false;
}

namespace {

// The console while it is watched: its handle, its settings from before raw mode, and an
// eventfd that wakes the reader out of poll(2). The console is never closed under a blocked
// read: the reader itself restores and closes it once it has woken.
class ConsoleWatch {
 public:
  ConsoleWatch(base::UniqueFd consoleFD, const termios& saved, base::UniqueFd wakeFD)
      : consoleFD_(std::move(consoleFD)), saved_(saved), wakeFD_(std::move(wakeFD)) {}
  ConsoleWatch(const ConsoleWatch&) = delete;
  ConsoleWatch& operator=(const ConsoleWatch&) = delete;

  ~ConsoleWatch() {
    // Both callbacks point at this object: drop them (waiting for a running one) first.
    flowDone_ = base::DoneRegistration();
    exitHook_ = base::ExitHookRegistration();
    stop();
  }

  // Restores the console's settings whenever the process ends from now on, even by a fatal
  // error on another thread while raw mode is on.
  void restoreAtExit() {
    exitHook_ = base::add_exit_hook([this] {
      const std::lock_guard lock(mu_);
      if (consoleFD_) ::tcsetattr(consoleFD_.get(), TCSANOW, &saved_);
    });
  }

  // Puts the console's input into raw mode as cfmakeraw(3) does. Its output processing stays as
  // it was: the narration on standard output often goes to this same console, and without it
  // every line would start where the previous one ended.
  bool enterRawMode() {
    termios raw = saved_;
    ::cfmakeraw(&raw);
    raw.c_oflag = saved_.c_oflag;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    const std::lock_guard lock(mu_);
    return ::tcsetattr(consoleFD_.get(), TCSANOW, &raw) == 0;
  }

  // Wakes the reader when `flow` ends, so that it stops the watch.
  void stopWhenDone(const base::Context& flow) {
    flowDone_ = flow.on_done([this] { wake(); });
  }

  // Reads key bytes until Alt+R (posting `signal`), a failed read or a wake-up; then stops.
  void readKeys(ResetSignal& signal) {
    ResetKeyScanner scanner;
    std::array<unsigned char, 16> buffer{};
    for (;;) {
      std::array<pollfd, 2> fds{{{consoleFD_.get(), POLLIN, 0}, {wakeFD_.get(), POLLIN, 0}}};
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;
      if (fds[0].revents == 0) continue;
      const ssize_t got = ::read(consoleFD_.get(), buffer.data(), buffer.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) break;  // a failed read, or the terminal hung up
      if (scanner.feed(std::span(buffer).first(static_cast<std::size_t>(got)))) {
        signal.notify();
        break;
      }
    }
    stop();
  }

  // Restores the saved settings, then closes the console; only the first call acts. Errors are
  // ignored: there is nobody to tell.
  void stop() {
    const std::lock_guard lock(mu_);
    if (!consoleFD_) return;
    ::tcsetattr(consoleFD_.get(), TCSANOW, &saved_);
    // A fatal signal's handler on another thread may be restoring through it: the process
    // ends in a moment, and the descriptor stays open until then.
    if (consoleRescued(consoleFD_.get())) {
      consoleFD_.reset();
    } else {
      (void)consoleFD_.release();
    }
  }

 private:
  void wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeFD_.get(), &one, sizeof one);
  }

  std::mutex mu_;
  // Nothing once stopped. Changed only by stop() under mu_, which runs on the reader thread (or
  // when no reader runs); the reader reads it without the lock, the exit hook with it.
  base::UniqueFd consoleFD_;
  const termios saved_;
  const base::UniqueFd wakeFD_;
  base::DoneRegistration flowDone_;
  base::ExitHookRegistration exitHook_;
};

}  // namespace

std::shared_ptr<ResetSignal> watchForReset(const base::Context& flow,
                                           const std::string& consolePath) {
  auto signal = std::make_shared<ResetSignal>();

  // Non-blocking from the open on: a serial console without CLOCAL would hold the open until
  // a carrier comes, and when a login prompt on the same console takes the bytes between our
  // poll and our read, the read must not block the stop.
  base::UniqueFd console(::open(consolePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (!console) return signal;
  termios saved{};
  if (::tcgetattr(console.get(), &saved) != 0) return signal;
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return signal;

  // From here on the watch owns both handles; destroying it restores and closes.
  const int console_fd = console.get();
  auto watch = std::make_shared<ConsoleWatch>(std::move(console), saved, std::move(wake));
  watch->restoreAtExit();
  rescueConsoleOnFatalSignal(console_fd, saved);
  if (!watch->enterRawMode()) return signal;
  watch->stopWhenDone(flow);
  try {
    base::start_quiet_thread([watch, signal] { watch->readKeys(*signal); });
  } catch (const std::system_error&) {
    watch->stop();  // no thread, no key: give the console back as it was
  }
  return signal;
}

}  // namespace vesk::provision
