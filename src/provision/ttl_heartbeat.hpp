#pragma once

// While registration runs under the time the store granted after the claim, a line every half
// hour says how much of it is left.

#include "base/context.hpp"

namespace vesk::provision {

// Every `period` (30 minutes by default, first tick one period after the start) logs
// "Token TTL: <remaining> remaining" with the time to `deadline` rounded to the minute, while it
// is above zero; ends with `ctx`.
void ttlHeartbeat(const base::Context& ctx, base::SteadyTime deadline,
                  base::Nanos period = std::chrono::minutes(30));

// The time left until `deadline` at `now`, rounded to the nearest minute (halves away from zero).
base::Nanos remainingMinutes(base::SteadyTime deadline, base::SteadyTime now);

}  // namespace vesk::provision
