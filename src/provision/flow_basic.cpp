#include "provision/flow_basic.hpp"

#include "api/client.hpp"
#include "base/logger.hpp"
#include "base/writer.hpp"
#include "collector/hardware.hpp"
#include "observe/observer.hpp"
#include "provision/connectivity.hpp"
#include "provision/flag_set.hpp"
#include "provision/payload_assembly.hpp"
#include "provision/signals.hpp"

namespace vesk::provision {

void runBasic(std::span<const std::string> args) {
  base::Nanos observeInterval{};
  FlagSet flags("basic");
  flags.add_duration("observe-interval", &observeInterval, std::chrono::seconds(5),
                     "how often to poll snapd for registration progress after submission");
  ParseFlagsOrExit(flags, args);

  auto [flow, cancelFlow] = base::with_cancel(base::Context::background());
  FlowSignals signals(cancelFlow);

  const auto client = api::NewClient();
  observe::Observer observer = observe::New(client, observe::WithInterval(observeInterval),
                                            observe::WithOutput(base::stdout_writer()));

  if (auto seeded = observer.RunUntil(flow, observe::Seeded); seeded.err) {
    base::log_fatal("error: snapd did not become ready: " + seeded.err->message());
  }

  if (auto storeURL = client->GetStoreURL(flow)) {
    startConnectivityWatch(flow, *storeURL);
  } else {
    base::log_line("warning: could not determine Appstore URL for connectivity watch: " +
                   storeURL.error().message());
  }

  collector::HardwareFacts facts =
      collector::Collect({collector::WithOutput(base::stderr_writer())});
  auto payload = buildPayload("", std::move(facts));
  if (!payload) base::log_fatal("error: build payload: " + payload.error().message());
  if (auto posted = client->PostRegistrationData(flow, *payload); !posted) {
    base::log_fatal("error: submit registration data: " + posted.error().message());
  }

  observe::RunResult registered = observer.RunUntil(flow, observe::Registered);
  if (registered.err && !is(*registered.err, base::Canceled)) {
    base::log_line("observation interrupted: " + registered.err->message());
  }
  printFinalBanner("basic", registered.snapshot);
  signals.release();
}

}  // namespace vesk::provision
