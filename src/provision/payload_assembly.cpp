#include "provision/payload_assembly.hpp"

#include <chrono>

#include "base/logger.hpp"
#include "base/quote.hpp"
#include "base/time.hpp"
#include "base/writer.hpp"
#include "payload/claim.hpp"
#include "payload/hardware.hpp"
#include "payload/identity.hpp"
#include "provision/banner.hpp"
#include "provision/result_line.hpp"
#include "provision/version.hpp"

namespace vesk::provision {

namespace {

// Used for the "ended" field of the DONE line; the payload's CollectedAt is formatted with
// nanoseconds instead.
std::string utcNowToTheSecond() {
  return base::format_rfc3339(base::Time::from_utc(std::chrono::system_clock::now()));
}

}  // namespace

api::RegistrationPayload buildPayload(std::string_view token,
                                      const collector::HardwareFacts& facts) {
  api::RegistrationPayload payload{.Claim = payload::ClaimJSON(token),
                                   .Hardware = payload::HardwareJSON(facts)};
  payload::CollectorIdentity identity{
      .Name = "vesk-provisioning", .Version = std::string(kVersion), .BinarySHA256 = {}};
  if (auto hash = payload::SelfBinarySHA256()) {
    identity.BinarySHA256 = std::move(*hash);
  } else {
    base::log_warning("cannot hash self for collector.binary_sha256: " + hash.error().message());
  }
  payload.Collector = payload::CollectorJSON(identity);
  payload.CollectedAt =
      base::format_rfc3339_nano(base::Time::from_utc(std::chrono::system_clock::now()));
  return payload;
}

// Returns an owned string, so the result does not depend on how long either view lives.
std::string fallback(std::string_view text, std::string_view fallbackText) {
  return std::string(text.empty() ? fallbackText : text);
}

void printFinalBanner(std::string_view flow, const observe::Snapshot& last) {
  std::string text;
  if (last.IsRegistered()) {
    // The identity is snapd's text: its controls are shown, and the DONE line quotes it.
    const api::SerialAssertion& assertion = *last.Serial;
    const std::string serial = assertion.Serial();
    text =
        "\n" + boxBorder(kBannerWidth) + "\n" + boxLine("Provisioning complete", kBannerWidth) +
        "\n" + boxBorder(kBannerWidth) + "\n\n" +
        "  OS-Serial: " + base::escape_controls(fallback(serial, "(missing)")) + "\n" +
        "  Brand:     " + base::escape_controls(fallback(assertion.BrandID(), "(unknown)")) + "\n" +
        "  Model:     " + base::escape_controls(fallback(assertion.Model(), "(unknown)")) + "\n\n";
    const std::string doneSerial = fallback(serial, "unknown");
    const std::string ended = utcNowToTheSecond();
    text += resultLine("DONE", {{"flow", flow},
                                {"version", kVersion},
                                {"result", "registered"},
                                {"os-serial", doneSerial},
                                {"ended", ended}});
  } else {
    text =
        "\nProvisioning ended before the device was registered.\n"
        "Inspect 'snap changes' or 'journalctl -u snapd' for diagnostic detail.\n";
    const std::string ended = utcNowToTheSecond();
    text += resultLine(
        "DONE",
        {{"flow", flow}, {"version", kVersion}, {"result", "incomplete"}, {"ended", ended}});
  }
  // The result the person and the machine wait for: never left out for a stalled console.
  base::stdout_writer().write(text, base::Keep::yes);
}

}  // namespace vesk::provision
