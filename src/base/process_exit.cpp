#include "base/process_exit.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/writer.hpp"

namespace vesk::base {

namespace {

struct Hook {
  std::uint64_t id;
  std::function<void()> fn;
  bool running = false;
};

struct Registry {
  std::mutex mu;
  std::condition_variable never_notified;  // for threads that wait for the end of the process
  std::vector<Hook> hooks;                 // in registration order
  std::uint64_t next_id = 1;
  bool exiting = false;
  std::thread::id exiting_thread;

  std::vector<Hook>::iterator find(std::uint64_t id) {
    return std::find_if(hooks.begin(), hooks.end(), [id](const Hook& h) { return h.id == id; });
  }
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
  auto it = r.find(id);
  if (it == r.hooks.end()) return;
  if (!it->running) {
    r.hooks.erase(it);
    return;
  }
  // The hook is running inside exit_process. On that same thread this is the hook (or one it
  // calls) dropping its registration: nothing to wait for. Elsewhere the owner must not go on
  // while its hook runs, nor afterwards, as the process is ending: it waits for the end.
  if (r.exiting_thread == std::this_thread::get_id()) return;
  wait_for_exit(lock);
}

ExitHookRegistration add_exit_hook(std::function<void()> hook) {
  Registry& r = registry();
  const std::lock_guard lock(r.mu);
  const std::uint64_t id = r.next_id++;
  r.hooks.push_back(Hook{id, std::move(hook)});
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
    if (r.exiting_thread == std::this_thread::get_id()) {
      lock.unlock();
      flush_and_exit(status);
    }
    // Another thread is ending the process; it will end this thread too.
    wait_for_exit(lock);
  }
  r.exiting = true;
  r.exiting_thread = std::this_thread::get_id();

  while (!r.hooks.empty()) {
    Hook& hook = r.hooks.back();
    hook.running = true;
    const std::uint64_t id = hook.id;
    const std::function<void()> fn = hook.fn;
    lock.unlock();
    try {
      if (fn) fn();
    } catch (...) {  // NOLINT(bugprone-empty-catch): a failing hook must not stop the others
    }
    lock.lock();
    if (auto it = r.find(id); it != r.hooks.end()) r.hooks.erase(it);
  }
  lock.unlock();
  flush_and_exit(status);
}

}  // namespace vesk::base
