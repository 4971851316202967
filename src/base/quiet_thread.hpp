#pragma once

// Side threads that take no signals. The program's signals are taken by one waiting thread
// while a flow runs; a side thread that left them unblocked could take one with its default
// effect instead, whenever it happened to start.

#include <functional>

namespace vesk::base {

// Starts `fn` on a detached thread with every signal blocked but the faults (a fault whose
// signal is blocked ends the process at once, without the handlers that restore the console).
// Throws std::system_error when no thread can be started.
void start_quiet_thread(std::function<void()> fn);

}  // namespace vesk::base
