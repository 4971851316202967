#include "provision/console_rescue.hpp"

#include <signal.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

namespace vesk::provision {

namespace {

// Who has the lent console: nobody, the handlers (armed), or one handler at work.
enum Lent : std::uint8_t { idle, armed, rescuing };

// The state moves from armed to rescuing or to idle exactly once per loan: a handler that
// takes it uses the descriptor knowing nobody closes it, and the owner that takes it back
// knows no handler will touch it again. `kept_settings` is written while idle and read only by
// the handler that moved the state to rescuing.
std::atomic<std::uint8_t> state{idle};
std::atomic<int> keptFD{-1};
termios keptSettings{};
static_assert(std::atomic<int>::is_always_lock_free &&
                  std::atomic<std::uint8_t>::is_always_lock_free,
              "used by signal handlers");

// Every signal whose default effect ends the process and that the program does not ignore:
// the crashes and the other core-dumping signals, and the flow's own signals, which reach this
// handler only once the flow has given them back their default effect.
constexpr std::array kFatalSignals{SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,
                                   SIGBUS, SIGFPE, SIGSEGV, SIGSYS,  SIGXCPU, SIGXFSZ};

extern "C" void restoreConsoleAndDie(int signo) {
  std::uint8_t expected = armed;
  if (state.compare_exchange_strong(expected, rescuing)) {
    (void)::tcsetattr(keptFD.load(), TCSANOW, &keptSettings);
  }
  // Dies by the same signal: pending while this handler runs, then taken with its default
  // effect when it returns (a faulting instruction does not run again).
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  (void)::sigaction(signo, &fallback, nullptr);
  (void)::raise(signo);
}

void installHandlers() {
  struct sigaction action {};
  action.sa_handler = restoreConsoleAndDie;
  sigemptyset(&action.sa_mask);
  // Other fatal signals wait while one handler runs; a thread with an alternate signal stack
  // (for a stack overflow) uses it.
  for (const int signo : kFatalSignals) sigaddset(&action.sa_mask, signo);
  action.sa_flags = SA_ONSTACK;
  for (const int signo : kFatalSignals) {
    struct sigaction previous {};
    if (::sigaction(signo, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    ::sigaction(signo, &action, nullptr);
  }
}

}  // namespace

void rescueConsoleOnFatalSignal(int consoleFD, const termios& saved) {
  static std::once_flag installed;
  std::uint8_t expected = armed;
  if (!state.compare_exchange_strong(expected, idle) && expected == rescuing) return;
  keptFD.store(consoleFD);
  keptSettings = saved;
  std::call_once(installed, installHandlers);
  state.store(armed);
}

bool consoleRescued(int consoleFD) {
  if (keptFD.load() != consoleFD) return true;  // lent no more: a later loan replaced it
  std::uint8_t expected = armed;
  return state.compare_exchange_strong(expected, idle) || expected == idle;
}

}  // namespace vesk::provision
