#pragma once

// While a flow runs, the interrupt, terminate and hang-up signals cancel its context instead of
// ending the process. They are blocked in the flow's thread (and so in every thread it starts)
// and taken by one waiting thread; the first one cancels the flow context, later ones are
// ignored.

#include <memory>

#include "base/context.hpp"

namespace vesk::provision {

// A write to a pipe or socket whose reader has gone fails with EPIPE, which every writer
// handles, instead of ending the process. For the rest of the process's life.
void ignoreBrokenPipes();

class FlowSignals {
 public:
  // Starts catching SIGINT, SIGTERM and SIGHUP; the first one calls `cancel`. Call from the
  // flow's thread before it starts any thread of its own.
  explicit FlowSignals(base::CancelFunc cancel);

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
