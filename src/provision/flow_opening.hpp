#pragma once

// The steps both flows open with, and the submission they share: the flow's context, which
// SIGINT, SIGTERM and SIGHUP cancel; the snapd client; the observer that narrates on standard
// output; the wait for seeding; and handing the device facts to snapd.

#include <memory>
#include <string>

#include "api/client.hpp"
#include "base/context.hpp"
#include "base/duration.hpp"
#include "observe/observer.hpp"
#include "provision/signals.hpp"

namespace vesk::provision {

class FlowOpening {
 public:
  // Starts the flow: its context and signals, a snapd client with the default settings, and an
  // observer that looks every `observeInterval`. Call from the flow's thread before it starts
  // any thread of its own.
  explicit FlowOpening(base::Nanos observeInterval);

  // Observes until snapd has installed its initial applications; ends the process with status 1
  // when the flow ends first.
  void awaitSeeding();

  // Gives the signals back their default effect and cancels the flow context.
  void release() { signals_.release(); }

  const base::Context& flow() const { return flow_.ctx; }
  const std::shared_ptr<const api::Client>& client() const { return client_; }
  observe::Observer& observer() { return observer_; }

 private:
  base::ContextWithCancel flow_;
  FlowSignals signals_;
  std::shared_ptr<const api::Client> client_;
  observe::Observer observer_;
};

// Collects the device facts and hands them, with `token` (empty: none), to snapd under `ctx`;
// ends the process with status 1 when snapd does not take them.
void submitDeviceFacts(const base::Context& ctx, const api::Client& client,
                       const std::string& token);

}  // namespace vesk::provision
