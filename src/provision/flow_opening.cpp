#include "provision/flow_opening.hpp"

#include <chrono>

#include "base/libcrypto.hpp"
#include "base/logger.hpp"
#include "base/writer.hpp"
#include "collector/collect.hpp"
#include "http/http_client.hpp"
#include "provision/payload_assembly.hpp"

namespace vesk::provision {

namespace {

// The flow's context, once libcrypto and libcurl are found able to serve the flow; otherwise the
// process ends at once with status 1 and the reason, so that systemd starts it again later.
// Without libcurl every request would fail and the flow narrate an unreachable snapd for ever.
// libcrypto first: libcurl needs it too, and its own failure names it best.
base::ContextWithCancel openFlow() {
  for (const auto load : {base::load_libcrypto, http::load_libcurl}) {
    if (auto loaded = load(); !loaded) base::log_fatal(loaded.error().message());
  }
  return base::with_cancel(base::Context::background());
}

}  // namespace

FlowOpening::FlowOpening(base::Nanos observeInterval)
    : flow_(openFlow()),
      signals_(flow_.cancel),
      client_(api::NewClient()),
      observer_(observe::New(client_, {observe::WithInterval(observeInterval),
                                       observe::WithOutput(base::stdout_writer())})) {}

void FlowOpening::awaitSeeding() {
  if (auto seeded = observer_.RunUntil(flow(), observe::Seeded); seeded.err) {
    base::log_fatal("snapd did not become ready: " + seeded.err->message());
  }
}

void awaitDeclaredTPM(const base::Context& ctx, const TPMWaitOptions& options) {
  const auto deadline = std::chrono::steady_clock::now() + options.limit;
  while (collector::declaredTPMPending(options.root)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      options.out->write("warning: TPM: the firmware declares one, but no driver bound it within " +
                             base::format_duration(options.limit) + "\n",
                         base::JournalPriority::warning);
      return;
    }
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
    base::log_fatal("submit registration data: " + posted.error().message());
  }
}

}  // namespace vesk::provision
