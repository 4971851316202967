#pragma once

// While a flow runs, the interrupt, terminate and hang-up signals cancel its context instead of
// ending the process. They are blocked in the flow's thread (and so in every thread it starts)
// and taken by one waiting thread; the first one cancels the flow context, later ones are
// ignored. A flow that does not end soon after (stuck on something outside: a command that
// never returns, a read that never ends) is not waited for: the process ends with status 1.
// A cleanup in progress (CleanupInProgress), whose every wait has a limit of its own, is let
// finish; a second signal then ends the process at once.

#include <chrono>
#include <memory>

#include "base/context.hpp"

namespace vesk::provision {

// A write to a pipe or socket whose reader has gone fails with EPIPE, which every writer
// handles, instead of ending the process. For the rest of the process's life.
void ignoreBrokenPipes();

class FlowSignals {
 public:
  // How long the process may take to end after the first signal before it is ended with
  // status 1; within it, output still waiting for its descriptor goes out if it can.
  static constexpr base::Nanos kDefaultGrace = std::chrono::milliseconds(1500);

  // Starts catching SIGINT, SIGTERM and SIGHUP; the first one calls `cancel`, and ends the
  // process `grace` later if nothing else has. Call from the flow's thread before it starts any
  // thread of its own.
  explicit FlowSignals(base::CancelFunc cancel, base::Nanos grace = kDefaultGrace);

  // Gives the signals back their default effect of ending the process, and cancels the flow
  // context. Safe to call more than once.
  void release();

  ~FlowSignals() { release(); }
  FlowSignals(const FlowSignals&) = delete;
  FlowSignals& operator=(const FlowSignals&) = delete;

  // The thread that takes the signals, and what it shares with CleanupInProgress.
  struct Waiter;

 private:
  base::CancelFunc cancel_;
  std::shared_ptr<Waiter> waiter_;
};

// Marks a cleanup in progress for as long as it lives: every wait it makes has a limit of its
// own, and a signal must not leave it half done (the payload still at snapd, the token still
// on disk, no reboot). The first SIGINT, SIGTERM or SIGHUP taken meanwhile neither cancels the
// flow nor ends the process: it takes effect when the last CleanupInProgress ends, as if it
// came then. A second one ends the process at once with status 1. A signal taken just before
// the cleanup began, which has cancelled the flow already, counts as its first: the end it set
// waits for the cleanup. Does nothing while no FlowSignals catches the signals.
class CleanupInProgress {
 public:
  CleanupInProgress();
  ~CleanupInProgress();
  CleanupInProgress(const CleanupInProgress&) = delete;
  CleanupInProgress& operator=(const CleanupInProgress&) = delete;

 private:
  std::shared_ptr<FlowSignals::Waiter> waiter_;
};

}  // namespace vesk::provision
