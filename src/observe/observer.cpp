/*
 * Drives the polling loop: each observation takes a snapshot, reduces it to a signature and lets
 * the state tracker decide between narration, escalation and silence, then prints unseen warnings.
 * last_, state_ and seenWarnings_ live in the observer, so a later run continues from them. Stop
 * conditions are asked after the lines are out, so the final observation is reported too.
 */
#include "observe/observer.hpp"

#include <utility>

#include "base/ticker.hpp"
#include "observe/escalation.hpp"
#include "observe/line.hpp"
#include "observe/narration.hpp"
#include "observe/warnings.hpp"

namespace vesk::observe {

bool Registered(const Snapshot& s) {
  return s.IsRegistered();
}

bool Seeded(const Snapshot& s) {
  return s.IsSeeded();
}

ObserverOption WithInterval(base::Nanos interval) {
  return [interval](ObserverOptions& o) {
    // Ignoring the value, rather than resetting it, keeps what an earlier option set: 2 s followed
    // by -1 s stays 2 s.
    if (interval > base::Nanos::zero()) o.interval = interval;
  };
}

ObserverOption WithOutput(base::Writer& out) {
  return [out = &out](ObserverOptions& o) { o.out = out; };
}

Observer New(std::shared_ptr<const api::Client> api, const std::vector<ObserverOption>& options) {
  ObserverOptions settings;
  for (const auto& apply : options) apply(settings);
  return Observer(std::move(api), settings);
}

Observer::Observer(std::shared_ptr<const api::Client> api, ObserverOptions options)
    : api_(std::move(api)), options_(options) {}

RunResult Observer::RunUntil(const base::Context& ctx, const StopCondition& stop) {
  Snapshot s = observe(ctx, RunStep::first);
  if (stop(s)) return {std::move(s), std::nullopt};

  base::Ticker ticker(options_.interval);
  while (ticker.wait(ctx)) {
    s = observe(ctx, RunStep::later);
    if (stop(s)) return {std::move(s), std::nullopt};
  }
  // The wait ended with the context; last_ is the snapshot of the latest completed observation.
  return {last_, ctx.err()};
}

RunResult Observer::Run(const base::Context& ctx) {
  return RunUntil(ctx, Registered);
}

Snapshot Observer::observe(const base::Context& ctx, RunStep step) {
  Snapshot s = snapshot(ctx, *api_, *options_.out);
  const bool first_ever = !state_.started();
  if (state_.enter(stateSignature(s), s.Time.steady)) {
    // last_ must still hold the previous observation here, so it is overwritten only at the end.
    emit(*options_.out, first_ever ? describeInitial(s) : describeTransition(last_, s));
  } else if (step == RunStep::first) {
    // The first step of a run in an unchanged state only restarts the state's age, so each run
    // may escalate it once.
    state_.restart(s.Time.steady);
  } else if (auto lasted = state_.escalation_due(s.Time.steady, EscalateAfter)) {
    // Its turn is used even when no line came back.
    emit(*options_.out, describeEscalation(ctx, *api_, s, *lasted));
  }
  reportNewWarnings(s);
  last_ = s;
  return s;
}

void Observer::reportNewWarnings(const Snapshot& s) {
  for (const auto& w : s.Warnings) {
    // Recorded before printing: a warning listed twice is printed once.
    if (seenWarnings_.insert(warningKey(w)).second) emit(*options_.out, {formatWarningLine(s, w)});
  }
}

}  // namespace vesk::observe
