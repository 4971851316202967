#pragma once

// A watched state that is escalated once when it lasts too long: the observer's state of snapd
// and the claim poller's situation at the store. The state is named by a key; a new key starts
// a new age and a new turn to escalate.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.hpp"

namespace vesk::base {

class LastingState {
 public:
  using Clock = std::chrono::steady_clock;

  // Makes `key` the current state from `now` when it differs from the current key (or there is
  // none yet); returns whether it did.
  bool enter(std::string_view key, Clock::time_point now);

  // Starts the current state's age and its turn to escalate again from `now`.
  void restart(Clock::time_point now);

  // How long the current state has lasted at `now` when it is due to escalate: it has lasted
  // `after` or more and has not had its turn. Taking the answer uses the turn.
  std::optional<Nanos> escalation_due(Clock::time_point now, Nanos after);

  // The current key; empty before the first enter.
  const std::string& key() const { return key_; }
  // Whether any state was entered yet.
  bool started() const { return started_; }

 private:
  bool started_ = false;
  std::string key_;
  Clock::time_point since_;
  bool escalated_ = false;
};

}  // namespace vesk::base
