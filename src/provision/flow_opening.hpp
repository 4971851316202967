#pragma once

// The steps both flows open with, and the submission they share: the flow's context, which
// SIGINT, SIGTERM and SIGHUP cancel; the snapd client; the observer that narrates on standard
// output; the wait for seeding; and handing the device facts to snapd.

#include <memory>
#include <string>

#include "api/client.hpp"
#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/writer.hpp"
#include "observe/observer.hpp"
#include "provision/signals.hpp"

namespace vesk::provision {

class FlowOpening {
 public:
  // Starts the flow: loads the libraries it needs (libcrypto and libcurl), ending the process
  // with status 1 and the reason when one cannot serve; then its context and signals, a snapd
  // client with the default settings, and an observer that looks every `observeInterval`. Call
  // from the flow's thread before it starts any thread of its own.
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

// The wait, before the facts are collected, for the driver of a TPM that the firmware
// declares: a device that boots already seeded collects at once, while udev may still be
// loading the driver.
struct TPMWaitOptions {
  std::string root = "/";
  base::Nanos limit = std::chrono::seconds(10);
  base::Nanos interval = std::chrono::milliseconds(100);
  // Where the warning goes when the limit passes; it must outlive the call.
  base::Writer* out = &base::stderr_writer();
};

// Returns once no TPM that the firmware declares is still without its device node, when
// `options.limit` has passed (with a warning) or when `ctx` ends.
void awaitDeclaredTPM(const base::Context& ctx, const TPMWaitOptions& options = {});

// Waits for a declared TPM (awaitDeclaredTPM), collects the device facts and hands them, with
// `token` (empty: none), to snapd under `ctx`; ends the process with status 1 when snapd does not
// take them.
void submitDeviceFacts(const base::Context& ctx, const api::Client& client,
                       const std::string& token);

}  // namespace vesk::provision
