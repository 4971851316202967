#pragma once

// Ending the process: registered exit hooks run once (the console restores its terminal mode
// this way), the lines still waiting for their descriptors go out (up to a limit) and both
// standard streams are flushed, and the process ends with _exit, so static destructors never
// run while side threads may still use what they would destroy.

#include <chrono>
#include <cstdint>
#include <functional>

namespace vesk::base {

// Removes an exit hook when destroyed. Once the destructor returns, the hook is not running
// and will not run. If exit_process is running the hook on another thread at that moment, the
// destructor does not return: the process ends once the hooks are done.
class ExitHookRegistration {
 public:
  ExitHookRegistration() = default;
  ExitHookRegistration(ExitHookRegistration&& other) noexcept;
  ExitHookRegistration& operator=(ExitHookRegistration&& other) noexcept;
  ExitHookRegistration(const ExitHookRegistration&) = delete;
  ExitHookRegistration& operator=(const ExitHookRegistration&) = delete;
  ~ExitHookRegistration();

 private:
  friend ExitHookRegistration add_exit_hook(std::function<void()> hook);
  explicit ExitHookRegistration(std::uint64_t id) : id_(id) {}
  void reset();

  std::uint64_t id_ = 0;
};

// Registers `hook` to run when exit_process ends the process, for as long as the returned
// registration lives. Hooks run one at a time, the latest registered first.
[[nodiscard]] ExitHookRegistration add_exit_hook(std::function<void()> hook);

// Runs the exit hooks, waits for the lines that FdWriters still hold (until they are out, their
// stream stalls, or the limit of limit_exit_wait passes), flushes stdout and stderr and ends the
// process with `status` (_exit).
// Thread-safe: while one thread is ending the process, other callers wait for it; a hook
// that calls it ends the process at once with its status. Not for signal handlers.
[[noreturn]] void exit_process(int status);

// From now on, ending the process waits for output no later than `until` (the earliest limit
// given wins). Safe from any thread.
void limit_exit_wait(std::chrono::steady_clock::time_point until);

}  // namespace vesk::base
