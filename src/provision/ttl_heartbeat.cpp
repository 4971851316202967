#include "provision/ttl_heartbeat.hpp"

#include "base/duration.hpp"
#include "base/ticker.hpp"
#include "provision/log.hpp"

namespace vesk::provision {

base::Nanos remainingMinutes(base::SteadyTime deadline, base::SteadyTime now) {
  constexpr base::Nanos minute = std::chrono::minutes(1);
  constexpr base::Nanos half = std::chrono::seconds(30);
  const base::Nanos left = deadline - now;
  const base::Nanos whole = left / minute * minute;  // toward zero
  const base::Nanos rest = left - whole;
  // Rounding away from zero never leaves the range: a deadline saturated at the end of time
  // keeps its whole minutes.
  if (rest >= half && whole <= base::Nanos::max() - minute) return whole + minute;
  if (rest <= -half && whole >= base::Nanos::min() + minute) return whole - minute;
  return whole;
}

void ttlHeartbeat(const base::Context& ctx, base::SteadyTime deadline, base::Nanos period) {
  base::Ticker ticker(period);
  while (ticker.wait(ctx)) {
    const base::Nanos remaining = remainingMinutes(deadline, std::chrono::steady_clock::now());
    if (remaining > base::Nanos::zero()) {
      logf("Token TTL: {} remaining", base::format_duration(remaining));
    }
  }
}

}  // namespace vesk::provision
