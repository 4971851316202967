#pragma once

// While a flow runs, the interrupt, terminate and hang-up signals cancel its context instead of
// ending the process. They are blocked in the flow's thread (and so in every thread it starts)
// and taken by one waiting thread; the first one cancels the flow context, later ones are
// ignored. A flow that does not end soon after (stuck on something outside: a command that
// never returns, a read that never ends) is not waited for: the process ends with status 1.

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

 private:
  struct Waiter;
  base::CancelFunc cancel_;
  std::shared_ptr<Waiter> waiter_;
};

}  // namespace vesk::provision
