#pragma once

// The console's settings on an ending by signal. While the reset key holds the console in raw
// mode, a crash (or any signal whose default is to end the process) would leave it raw for
// whoever uses it next. The handlers installed here write the saved settings back with
// async-signal-safe calls and then let the signal end the process with its default effect, so
// that the exit status and a core dump stay what they would have been.

#include <termios.h>

namespace vesk::provision {

// Lends `console_fd` and `saved` to the handlers, and installs them (once per process). Call
// before the console leaves `saved`. Covers one console at a time: a later call replaces the
// earlier one.
void rescueConsoleOnFatalSignal(int consoleFD, const termios& saved);

// Takes `console_fd` back once the console has its settings again: from now on the handlers
// leave it alone. False when a handler is using it, as the process is ending by a signal on
// another thread: the descriptor must then stay open.
[[nodiscard]] bool consoleRescued(int consoleFD);

}  // namespace vesk::provision
