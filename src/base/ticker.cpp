/*
 * Ticks lie on a grid fixed by the start time, so a late round shifts none of the later ones.
 */
#include "base/ticker.hpp"

#include <algorithm>

namespace vesk::base {

Ticker::Ticker(Nanos period)
    : start_(std::chrono::steady_clock::now()),
      period_(std::max(period, Nanos(1))),
      next_(saturating_add(start_, period_)) {}

bool Ticker::wait(const Context& ctx) {
  if (!ctx.sleep_until(next_)) return false;
  next_ = next_tick_after(start_, period_, std::chrono::steady_clock::now());
  return true;
}

SteadyTime next_tick_after(SteadyTime start, Nanos period, SteadyTime now) {
  if (now < start) return saturating_add(start, period);
  const auto passed = (now - start) / period;  // whole periods since the start
  // With a 10 ms period and 25 ms elapsed, passed is 2 and ticks 3: the next is due at 30 ms.
  const auto ticks = passed + 1;
  // Saturate instead of overflowing far in the future.
  if (ticks > Nanos::max() / period) return SteadyTime::max();
  return saturating_add(start, period * ticks);
}

}  // namespace vesk::base
