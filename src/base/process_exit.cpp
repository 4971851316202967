#include "base/process_exit.hpp"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/fd_writer.hpp"

namespace vesk::base {

namespace {

struct Registry {
  std::mutex mu;
  std::condition_variable never_notified;  // for threads that wait for the end of the process
  std::map<std::uint64_t, std::function<void()>> hooks;  // by id, in registration order
  std::uint64_t next_id = 1;
  std::uint64_t running = 0;  // the id of the hook that exit_process runs now
  std::optional<std::thread::id> exiting;
};

// Never destroyed: exit_process may run while other threads still hold registrations.
Registry& registry() {
  static auto* const r = new Registry();
  return *r;
}

// Blocks the calling thread until the exiting thread ends the process.
[[noreturn]] void wait_for_exit(std::unique_lock<std::mutex>& lock) {
  for (;;) registry().never_notified.wait(lock);
}

// The latest time that ending the process waits for output, as steady-clock ticks.
std::atomic<std::chrono::steady_clock::rep> exit_wait_limit{
    std::chrono::steady_clock::time_point::max().time_since_epoch().count()};

[[noreturn]] void flush_and_exit(int status) {
  const std::chrono::steady_clock::time_point until{
      std::chrono::steady_clock::duration(exit_wait_limit.load())};
  drain_all_fd_writers(until);
  (void)std::fflush(stdout);
  (void)std::fflush(stderr);
  ::_exit(status);
}

}  // namespace

ExitHookRegistration::ExitHookRegistration(ExitHookRegistration&& other) noexcept
    : id_(std::exchange(other.id_, 0)) {}

ExitHookRegistration& ExitHookRegistration::operator=(ExitHookRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

ExitHookRegistration::~ExitHookRegistration() {
  reset();
}

void ExitHookRegistration::reset() {
  if (id_ == 0) return;
  const std::uint64_t id = std::exchange(id_, 0);
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  if (id != r.running) {
    r.hooks.erase(id);
    return;
  }
  // The hook is running inside exit_process. On that same thread this is the hook (or one it
  // calls) dropping its registration: nothing to wait for. Elsewhere the owner must not go on
  // while its hook runs, nor afterwards, as the process is ending: it waits for the end.
  if (r.exiting == std::this_thread::get_id()) return;
  wait_for_exit(lock);
}

ExitHookRegistration add_exit_hook(std::function<void()> hook) {
  Registry& r = registry();
  const std::lock_guard lock(r.mu);
  const std::uint64_t id = r.next_id++;
  r.hooks.emplace(id, std::move(hook));
  return ExitHookRegistration(id);
}

void limit_exit_wait(std::chrono::steady_clock::time_point until) {
  const auto ticks = until.time_since_epoch().count();
  auto current = exit_wait_limit.load();
  while (ticks < current && !exit_wait_limit.compare_exchange_weak(current, ticks)) {
  }
}

void exit_process(int status) {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  if (r.exiting) {
    if (r.exiting == std::this_thread::get_id()) {
      lock.unlock();
      flush_and_exit(status);
    }
    // Another thread is ending the process; it will end this thread too.
    wait_for_exit(lock);
  }
  r.exiting = std::this_thread::get_id();

  while (!r.hooks.empty()) {
    const auto newest = std::prev(r.hooks.end());
    r.running = newest->first;
    const std::function<void()> fn = newest->second;
    lock.unlock();
    try {
      if (fn) fn();
    } catch (...) {  // NOLINT(bugprone-empty-catch): a failing hook must not stop the others
    }
    lock.lock();
    r.hooks.erase(std::exchange(r.running, 0));
  }
  lock.unlock();
  flush_and_exit(status);
}

}  // namespace vesk::base
