#include "observe/observer.hpp"

#include <utility>

#include "base/quote.hpp"
#include "base/ticker.hpp"
#include "observe/narration.hpp"

namespace vesk::observe {

bool Registered(const Snapshot& s) {
  return s.IsRegistered();
}

bool Seeded(const Snapshot& s) {
  return s.IsSeeded();
}

ObserverOption WithInterval(base::Nanos interval) {
  return [interval](Observer& o) {
    if (interval > base::Nanos::zero()) o.interval_ = interval;
  };
}

ObserverOption WithOutput(base::Writer& out) {
  return [out = &out](Observer& o) { o.out_ = out; };
}

Observer::Observer(std::shared_ptr<const api::Client> api,
                   const std::vector<ObserverOption>& options)
    : api_(std::move(api)), out_(&base::discard_writer()) {
  for (const auto& option : options) option(*this);
}

RunResult Observer::RunUntil(const base::Context& ctx, const StopCondition& stop) {
  Snapshot s = observe(ctx, RunStep::first);
  if (stop(s)) return {std::move(s), std::nullopt};

  base::Ticker ticker(interval_);
  while (ticker.wait(ctx)) {
    s = observe(ctx, RunStep::later);
    if (stop(s)) return {std::move(s), std::nullopt};
  }
  return {last_, ctx.err()};
}

RunResult Observer::Run(const base::Context& ctx) {
  return RunUntil(ctx, Registered);
}

Snapshot Observer::observe(const base::Context& ctx, RunStep step) {
  Snapshot s = snapshot(ctx);
  std::string sig = stateSignature(s);
  if (!started_ || sig != stateSig_ || step == RunStep::first) {
    if (!started_) {
      emit(describeInitial(s));
    } else if (sig != stateSig_) {
      emit(describeTransition(last_, s));
    }
    // The first step of a run in an unchanged state only restarts the state's age, so each run
    // may escalate it once.
    started_ = true;
    stateSig_ = std::move(sig);
    stateSince_ = s.Time;
    escalated_ = false;
  } else if (const base::Nanos elapsed = s.Time.steady - stateSince_.steady;
             !escalated_ && elapsed >= EscalateAfter) {
    emit(describeEscalation(ctx, s, elapsed));
    escalated_ = true;  // also when no line came back
  }
  reportNewWarnings(s);
  last_ = s;
  return s;
}

void Observer::emit(const std::vector<std::string>& lines) {
  // Every line may carry snapd's texts (warnings, summaries, logs, errors, the serial): shown
  // with their controls visible, they can neither steer the console nor start a line.
  for (const auto& line : lines) out_->write(base::escape_controls(line) + "\n");
}

}  // namespace vesk::observe
