/*
 * Entering a new key restarts the age; the escalation check measures that age and spends the turn.
 */
#include "base/lasting_state.hpp"

namespace vesk::base {

bool LastingState::enter(std::string_view key, Clock::time_point now) {
  // Without started_, an empty first key would match the initial empty key_.
  if (started_ && key == key_) return false;
  started_ = true;
  key_ = key;
  restart(now);
  return true;
}

void LastingState::restart(Clock::time_point now) {
  since_ = now;
  escalated_ = false;
}

std::optional<Nanos> LastingState::escalation_due(Clock::time_point now, Nanos after) {
  if (!started_ || escalated_) return std::nullopt;
  const Nanos lasted = now - since_;
  if (lasted < after) return std::nullopt;
  escalated_ = true;
  return lasted;
}

}  // namespace vesk::base
