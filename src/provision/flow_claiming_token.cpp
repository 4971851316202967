/*
 * Drives a device from a shown token through the claim poll to registration under a deadline. One
 * token, loaded or generated, feeds the banner, the poller and the submission, and the time
 * granted with the claim becomes the deadline for what follows. Detached threads run beside this
 * path for the Alt+R reset and the heartbeat, the first on the flow context and the second on one
 * derived from it. A poll that ends unclaimed and a registration that runs out of time both lead
 * to cleanup and reboot.
 */
#include "provision/flow_claiming_token.hpp"

#include <thread>

#include "api/client.hpp"
#include "base/logger.hpp"
#include "base/process_exit.hpp"
#include "base/text.hpp"
#include "base/writer.hpp"
#include "claim/poll.hpp"
#include "claim/token.hpp"
#include "observe/observer.hpp"
#include "provision/cleanup.hpp"
#include "provision/connectivity.hpp"
#include "provision/flag_set.hpp"
#include "provision/flow_opening.hpp"
#include "provision/log.hpp"
#include "provision/payload_assembly.hpp"
#include "provision/reset_key.hpp"
#include "provision/token_banner.hpp"
#include "provision/ttl_heartbeat.hpp"

namespace vesk::provision {

namespace {

struct ClaimingTokenFlags {
  std::string tokenFile;
  bool resetToken = false;
  base::Nanos pollInterval{};
  base::Nanos observeInterval{};
};

// The flag set holds pointers into `values`, so parsing has to finish before `values` is returned.
ClaimingTokenFlags parseFlags(std::span<const std::string> args) {
  ClaimingTokenFlags values;
  FlagSet flags("claiming-token");
  flags.addString("token-file", &values.tokenFile, "/var/lib/snapd/claiming-token",
                  "path to persist the claiming token across reboots");
  flags.addBool("reset-token", &values.resetToken, false,
                "force generation of a new claiming token");
  flags.addDuration("poll-interval", &values.pollInterval, std::chrono::seconds(60),
                    "how often to poll the Appstore claim-status endpoint");
  flags.addDuration("observe-interval", &values.observeInterval, std::chrono::seconds(5),
                    "how often to poll snapd for registration progress after submission");
  ParseFlagsOrExit(flags, args);
  return values;
}

// Waits beside the flow for Alt+R; on it, cleans up, reboots and ends the process.
void startResetHandler(const base::Context& flow, std::shared_ptr<ResetSignal> reset,
                       std::shared_ptr<const api::Client> client, std::string tokenFile) {
  // The thread is detached and may outlive the caller's frame, so it holds its own copy or share
  // of everything it uses.
  std::thread([flow, reset = std::move(reset), client = std::move(client),
               tokenFile = std::move(tokenFile)] {
    if (!reset->wait(flow)) return;
    base::stdout_writer().write("\n");
    logf("Reset requested by operator (Alt+R).");
    cleanupAndReboot(*client, tokenFile, {.goingDown = flow});
    base::exit_process(0);
  }).detach();
}

// Submits the payload and observes registration under `deadline`; then the final banner, or
// cleanup when the time ran out.
void registerBefore(const base::Context& flow, base::SteadyTime deadline,
                    const std::shared_ptr<const api::Client>& client, observe::Observer& observer,
                    const std::string& token, const std::string& tokenFile) {
  // Derived from the flow, so a signal ends it as well as the deadline.
  auto [registration, cancelRegistration] = base::with_deadline(flow, deadline);
  std::thread([ctx = registration, deadline] { ttlHeartbeat(ctx, deadline); }).detach();

  submitDeviceFacts(registration, *client, token);

  observe::RunResult result = observer.RunUntil(registration, observe::Registered);
  // Read before cancelRegistration runs, so that it tells how the context stood when observing
  // ended and not the effect of that cancel.
  const auto ended = registration.err();
  // The order of the branches settles ties: a device that registers just as the time runs out gets
  // its banner and no reboot, and a flow ended by a signal is left alone even if the deadline has
  // passed too.
  if (result.snapshot.IsRegistered()) {
    printFinalBanner("claiming-token", result.snapshot);
  } else if (flow.done()) {
    // A signal ended the flow: nothing more to say.
  } else if ((result.err && is(*result.err, base::DeadlineExceeded)) ||
             (ended && is(*ended, base::DeadlineExceeded))) {
    logf("Token expired before registration completed.");
    cleanupAndReboot(*client, tokenFile, {.goingDown = flow});
  } else {
    if (result.err) base::log_line("observation interrupted: " + result.err->message());
    printFinalBanner("claiming-token", result.snapshot);
  }
  cancelRegistration();
}

}  // namespace

std::string claimStatusURL(std::string_view storeURL) {
  return std::string(base::trim_right(storeURL, "/")) + "/device/v3/provisioning/claim/status";
}

void runClaimingToken(std::span<const std::string> args) {
  const ClaimingTokenFlags flags = parseFlags(args);

  FlowOpening opening(flags.observeInterval);
  const base::Context& flow = opening.flow();
  const std::shared_ptr<const api::Client>& client = opening.client();
  opening.awaitSeeding();

  auto storeURL = client->GetStoreURL(flow);
  // Polling cannot start without this URL, so the failure is fatal here; the dereferences below
  // rely on log_fatal not returning.
  if (!storeURL) {
    base::log_fatal("could not determine Appstore URL: " + storeURL.error().message());
  }
  startConnectivityWatch(flow, *storeURL);
  const std::string statusURL = claimStatusURL(*storeURL);

  const claim::LoadedToken loaded = claim::LoadOrGenerate(
      flags.tokenFile, flags.resetToken ? claim::Reset::yes : claim::Reset::no);
  // An error here does not stop the flow, which goes on with `loaded.token`.
  if (loaded.error) base::log_warning(loaded.error->message());

  printTokenBanner(loaded.token);

  // Started before the poll, which blocks this thread, so that Alt+R works while waiting for the
  // claim.
  startResetHandler(flow, watchForReset(flow), client, flags.tokenFile);

  claim::Poller poller;
  poller.Interval = flags.pollInterval;
  poller.Output = &base::stdout_writer();
  const base::Result<claim::ClaimResult> polled = poller.Run(flow, statusURL, loaded.token);
  if (!polled) {
    base::log_line("Provisioning interrupted: " + polled.error().message());
  } else if (!polled->claimed) {
    cleanupAndReboot(*client, flags.tokenFile, {.goingDown = flow});
  } else {
    // The TTL counts from the poll's return on the steady clock, so a change of the wall clock
    // does not move the deadline. A TTL of 10 minutes ends 10 minutes from now; the saturating sum
    // keeps a huge one from overflowing.
    const base::SteadyTime deadline =
        base::saturating_add(std::chrono::steady_clock::now(), polled->ttl);
    registerBefore(flow, deadline, client, opening.observer(), loaded.token, flags.tokenFile);
  }
  opening.release();
}

}  // namespace vesk::provision
