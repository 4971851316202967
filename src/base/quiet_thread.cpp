/*
 * Starts a detached thread under a signal mask that it inherits from its creator, so the caller
 * blocks the signals before the start and restores its own mask afterwards.
 */
#include "base/quiet_thread.hpp"

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

namespace vesk::base {

void start_quiet_thread(std::function<void()> fn) {
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&all, fault);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  try {
    std::thread(std::move(fn)).detach();
  } catch (...) {
    // A failed start must not leave the caller's signals blocked.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace vesk::base
