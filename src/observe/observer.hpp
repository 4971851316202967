#pragma once

// The registration observer: polls snapd once per interval, narrates each change of state,
// escalates a state that lasts too long with a diagnostic, reports each new snapd warning once,
// and returns when a stop condition holds or the caller's context ends.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "api/client.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/lasting_state.hpp"
#include "base/writer.hpp"
#include "observe/snapshot.hpp"

namespace vesk::observe {

// Ends a run when it returns true for an observation.
using StopCondition = std::function<bool(Snapshot)>;

// Holds when the device has a serial assertion.
bool Registered(const Snapshot& s);
// Holds when snapd answers and has installed its initial applications.
bool Seeded(const Snapshot& s);

// What a run returns: the snapshot that met the stop condition and no error, or, when the
// context ended first, the most recent snapshot and the context's error.
struct RunResult {
  Snapshot snapshot;
  std::optional<base::Error> err;
};

// The settings an observer starts from.
struct ObserverOptions {
  // The time between observations.
  base::Nanos interval = std::chrono::seconds(5);
  // Receives every line the observer prints; it must outlive the observer's runs.
  base::Writer* out = &base::discard_writer();
};

// Changes a setting of an observer under construction.
using ObserverOption = std::function<void(ObserverOptions&)>;

// Sets the time between observations; zero or a negative duration leaves it as it was.
ObserverOption WithInterval(base::Nanos interval);
// Sends every line the observer prints to `out`, which must outlive the observer's runs.
ObserverOption WithOutput(base::Writer& out);

class Observer {
 public:
  // An observer of snapd through `api` with `options`. Use New().
  Observer(std::shared_ptr<const api::Client> api, ObserverOptions options);

  // How long a state must last before it is escalated once.
  base::Nanos EscalateAfter = std::chrono::minutes(2);

  // Observes at once, then once per interval, until `stop` holds for an observation or `ctx`
  // ends. Observer state (the current state, its age, the warnings seen) carries over from one
  // run to the next; the age of an unchanged state restarts with each run. Not for two runs at
  // once.
  RunResult RunUntil(const base::Context& ctx, const StopCondition& stop);

  // RunUntil(ctx, Registered).
  RunResult Run(const base::Context& ctx);

  // The time between observations.
  base::Nanos interval() const { return options_.interval; }

 private:
  enum class RunStep : std::uint8_t { first, later };

  // One observation: snapshot, narration or escalation, new warnings.
  Snapshot observe(const base::Context& ctx, RunStep step);

  // Prints the warnings of `s` not printed before by this observer.
  void reportNewWarnings(const Snapshot& s);

  std::shared_ptr<const api::Client> api_;
  ObserverOptions options_;

  Snapshot last_;
  // Keyed by the state signature.
  base::LastingState state_;
  std::unordered_set<std::string> seenWarnings_;
};

// A new observer of snapd through `api`, observing every 5 s and printing nothing unless
// `options`, applied in order, say otherwise.
Observer New(std::shared_ptr<const api::Client> api,
             const std::vector<ObserverOption>& options = {});

}  // namespace vesk::observe
