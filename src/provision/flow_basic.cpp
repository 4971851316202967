/*
 * Takes one flow from flag parsing to the final banner on the calling thread, with the context,
 * client and observer that the opening owns. Seeding must end before the facts are submitted, and
 * observing for registration comes last.
 */
#include "provision/flow_basic.hpp"

#include "base/logger.hpp"
#include "provision/connectivity.hpp"
#include "provision/flag_set.hpp"
#include "provision/flow_opening.hpp"
#include "provision/payload_assembly.hpp"

namespace vesk::provision {

void runBasic(std::span<const std::string> args) {
  base::Nanos observeInterval{};
  FlagSet flags("basic");
  flags.addDuration("observe-interval", &observeInterval, std::chrono::seconds(5),
                    "how often to poll snapd for registration progress after submission");
  ParseFlagsOrExit(flags, args);

  FlowOpening opening(observeInterval);
  const base::Context& flow = opening.flow();
  opening.awaitSeeding();

  // The URL serves only the connectivity watch here, so failing to get it costs a warning and the
  // flow goes on.
  if (auto storeURL = opening.client()->GetStoreURL(flow)) {
    startConnectivityWatch(flow, *storeURL);
  } else {
    base::log_warning("could not determine Appstore URL for connectivity watch: " +
                      storeURL.error().message());
  }

  submitDeviceFacts(flow, *opening.client(), "");

  observe::RunResult registered = opening.observer().RunUntil(flow, observe::Registered);
  // A signal cancels the flow, so Canceled is an expected end and goes unreported; the banner
  // follows either way.
  if (registered.err && !is(*registered.err, base::Canceled)) {
    base::log_line("observation interrupted: " + registered.err->message());
  }
  printFinalBanner("basic", registered.snapshot);
  opening.release();
}

}  // namespace vesk::provision
