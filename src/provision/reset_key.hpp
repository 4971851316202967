#pragma once

// The operator reset key: Alt+R on the system console throws the claiming token away. The
// watcher puts the console into raw mode, reads key bytes on a thread of its own and fires a
// one-time signal when it sees what terminals send for Alt+R.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/context.hpp"

namespace vesk::provision {

// A notification with room for one pending event and no payload.
class ResetSignal {
 public:
  // Posts one notification if the slot is free; drops it otherwise. Never blocks.
  void notify();

  // Waits for a notification and takes it (true), or returns false when `ctx` ends first.
  bool wait(const base::Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;  // guarded by mu_
};

// Recognises Alt+R in a stream of key bytes: ESC followed by "r" or "R" (Alt sent as an escape
// prefix), or 0xF2 ("r" with the eighth bit set, Alt sent as the high bit).
class ResetKeyScanner {
 public:
  // Examines `bytes` in order, keeping a pending ESC across calls; true when they complete the
  // sequence (the bytes after it are not examined).
  bool feed(std::span<const unsigned char> bytes);

 private:
  bool escape_ = false;
};

// Takes the console at `console_path` into raw mode and watches it for Alt+R until `flow` ends
// or the key is seen; then restores the console's settings and closes it. Returns at once; when
// the console cannot be opened or is not a terminal, the returned signal never fires.
std::shared_ptr<ResetSignal> watchForReset(const base::Context& flow,
                                           const std::string& consolePath = "/dev/console");

}  // namespace vesk::provision
