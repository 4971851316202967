#pragma once

// A periodic ticker whose missed ticks are dropped, for loops that act once per interval and
// must neither drift nor catch up in a burst after a slow round.

#include "base/context.hpp"

namespace vesk::base {

// Ticks fall due every `period` after the ticker is made. A wait that begins after one or more
// ticks have fallen due returns at once, for one tick only; the ticks it skipped are dropped,
// and the next one is the first due after that return. Waiting needs no thread or timer, so
// nothing runs once the ticker is gone.
class Ticker {
 public:
  // Starts the ticker now. A period below one nanosecond counts as one nanosecond.
  explicit Ticker(Nanos period);

  // Waits for the next tick: true on a tick, false when the context ended first (if both are
  // ready, either may win).
  bool wait(const Context& ctx);

 private:
  SteadyTime start_;
  Nanos period_;
  SteadyTime next_;
};

// The first tick after `now` of a ticker started at `start` with `period` (> 0): the tick at or
// before `now` has been taken, and any others before it were dropped.
SteadyTime next_tick_after(SteadyTime start, Nanos period, SteadyTime now);

}  // namespace vesk::base
