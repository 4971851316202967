/*
 * Sets up what the provisioning flows share and carries out their common steps. The constructor
 * chains context, signals, client and observer; awaitSeeding and submitDeviceFacts end the process
 * on failure, so callers need no error path. Submission first gives a declared TPM time to appear,
 * because the facts are collected once.
 */
#include "provision/flow_opening.hpp"

#include <chrono>

#include "base/logger.hpp"
#include "base/writer.hpp"
#include "collector/collect.hpp"
#include "provision/payload_assembly.hpp"

namespace vesk::provision {

// Members are initialized in the order the class declares them: signals_ needs flow_ and observer_
// needs client_, so that order must be kept.
FlowOpening::FlowOpening(base::Nanos observeInterval)
    : flow_(base::with_cancel(base::Context::background())),
      signals_(flow_.cancel),
      client_(api::NewClient()),
      observer_(observe::New(client_, observe::WithInterval(observeInterval),
                             observe::WithOutput(base::stdout_writer()))) {}

void FlowOpening::awaitSeeding() {
  if (auto seeded = observer_.RunUntil(flow(), observe::Seeded); seeded.err) {
    base::log_fatal("error: snapd did not become ready: " + seeded.err->message());
  }
}

void awaitDeclaredTPM(const base::Context& ctx, const TPMWaitOptions& options) {
  const auto deadline = std::chrono::steady_clock::now() + options.limit;
  // The device is looked at before the clock, so even a zero limit gets one look, and a TPM that
  // is ready never causes the warning.
  while (collector::declaredTPMPending(options.root)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      options.out->write("warning: TPM: the firmware declares one, but no driver bound it within " +
                         base::format_duration(options.limit) + "\n");
      return;
    }
    // A false result means the context ended; the wait stops without a warning.
    if (!ctx.sleep_for(options.interval)) return;
  }
}

void submitDeviceFacts(const base::Context& ctx, const api::Client& client,
                       const std::string& token) {
  awaitDeclaredTPM(ctx);
  const collector::HardwareFacts facts =
      collector::Collect({collector::WithOutput(base::stderr_writer())});
  auto payload = buildPayload(token, facts);
  if (auto posted = client.PostRegistrationData(ctx, payload); !posted) {
    base::log_fatal("error: submit registration data: " + posted.error().message());
  }
}

}  // namespace vesk::provision
