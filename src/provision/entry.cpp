#include "provision/entry.hpp"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "api/client.hpp"
#include "base/context.hpp"
#include "base/journal.hpp"
#include "base/process_exit.hpp"
#include "base/quote.hpp"
#include "base/writer.hpp"
#include "provision/banner.hpp"
#include "provision/flow_basic.hpp"
#include "provision/flow_claiming_token.hpp"
#include "provision/instance_lock.hpp"
#include "provision/signals.hpp"
#include "provision/version.hpp"

namespace vesk::provision {

std::string usage() {
  return "vesk-provisioning " + std::string(kVersion) +
         ": Vesk device provisioning\n"
         "\n"
         "Usage:\n"
         "  vesk-provisioning <flow> [flags]\n"
         "\n"
         "Flows:\n"
         "  claiming-token  Generate a claiming token, display it on the console,\n"
         "                  poll the Appstore until the user claims it, then submit\n"
         "                  collected device facts to snapd.\n"
         "\n"
         "  basic           Collect device facts and submit them to snapd. No token.\n"
         "\n"
         "Run \"vesk-provisioning <flow> -h\" for flow-specific flags.\n";
}

bool alreadyRegistered(const api::socketConfig& config) {
  // The check runs at every boot of a registered device and is all that boot does: it asks
  // without the HTTP client, whose libcurl would cost several times the question itself to
  // load. The whole check is bounded by 5 seconds, by the exchange's own limit rather than a
  // deadline context, whose timer thread would be the only thread of that boot.
  auto assertion = api::quickSerialAssertion(config);
  return assertion && !assertion->Serial().empty();
}

void warnIfWrongInstallPath() {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return;
  if (auto resolved = std::filesystem::canonical(self, error); !error) self = resolved;
  if (self.native() == kExpectedInstallPath) return;
  base::stderr_writer().write(
      "\nWARNING: this binary is running from " + self.native() +
      "\n"
      "         but snapd only waits for our registration payload when the\n"
      "         binary is installed at /usr/bin/vesk-provisioning.\n"
      "         On a real device, install it under that exact path or snapd\n"
      "         will register with its own default payload before our POST\n"
      "         lands and the Appstore will reject the request.\n\n");
}

void openJournal() {
  // Under a unit whose output already goes to the journal, the lines would arrive twice. Only
  // the main thread runs here, and nothing changes the environment.
  if (std::getenv("JOURNAL_STREAM") != nullptr) return;  // NOLINT(concurrency-mt-unsafe)
  (void)base::process_journal().open("vesk-provisioning", base::kJournalSocketPath);
}

namespace {

using Flow = void (*)(std::span<const std::string>);

struct FlowEntry {
  std::string_view name;
  Flow run;
};

constexpr std::array kFlows{
    FlowEntry{"basic", runBasic},
    FlowEntry{"claiming-token", runClaimingToken},
};

[[noreturn]] void startFlow(const FlowEntry& flow, std::span<const std::string> args) {
  ignoreBrokenPipes();
  if (alreadyRegistered()) base::exit_process(0);
  openJournal();
  // Before anything that would show on the console or the output another instance has: a
  // second instance ends here, having only asked snapd for the serial, and its refusal reaches
  // the journal as well as standard error (the console, under the unit).
  lockInstanceOrExit();
  warnIfWrongInstallPath();
  printStartBanner(flow.name);
  flow.run(args);
  base::exit_process(0);
}

}  // namespace

void RunProgram(std::span<const std::string> args) {
  base::Writer& err = base::stderr_writer();
  if (args.empty()) {
    err.write(usage());
    base::exit_process(2);
  }
  const std::string& first = args.front();
  if (first == "-h" || first == "--help" || first == "help") {
    err.write(usage());
    base::exit_process(0);
  }
  if (first == "-v" || first == "--version") {
    base::stdout_writer().write(std::string(kVersion) + "\n");
    base::exit_process(0);
  }
  for (const FlowEntry& flow : kFlows) {
    if (first == flow.name) startFlow(flow, args.subspan(1));
  }
  err.write("error: unknown flow " + base::quote(first) + "\n\n" + usage());
  base::exit_process(2);
}

}  // namespace vesk::provision
