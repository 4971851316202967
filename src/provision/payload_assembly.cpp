#include "provision/payload_assembly.hpp"

#include <chrono>

#include "base/logger.hpp"
#include "base/time.hpp"
#include "base/writer.hpp"
#include "payload/claim.hpp"
#include "payload/hardware.hpp"
#include "payload/identity.hpp"
#include "provision/banner.hpp"
#include "provision/version.hpp"

namespace vesk::provision {

namespace {

std::string utcNowToTheSecond() {
  return base::format_rfc3339(base::Time::from_utc(std::chrono::system_clock::now()));
}

}  // namespace

base::Result<api::RegistrationPayload> buildPayload(std::string_view token,
                                                    collector::HardwareFacts facts) {
  api::RegistrationPayload payload;
  auto claim = payload::ClaimJSON(token);
  if (!claim) return base::fail_wrap("claim: ", claim.error());
  payload.Claim = std::move(*claim);

  auto hardware = payload::HardwareJSON(facts);
  if (!hardware) return base::fail_wrap("hardware: ", hardware.error());
  payload.Hardware = std::move(*hardware);

  payload::CollectorIdentity identity{
      .Name = "vesk-provisioning", .Version = std::string(version), .BinarySHA256 = {}};
  if (auto hash = payload::SelfBinarySHA256()) {
    identity.BinarySHA256 = std::move(*hash);
  } else {
    base::log_line("warning: cannot hash self for collector.binary_sha256: " +
                   hash.error().message());
  }
  auto collector = payload::CollectorJSON(identity);
  if (!collector) return base::fail_wrap("collector: ", collector.error());
  payload.Collector = std::move(*collector);

  payload.CollectedAt =
      base::format_rfc3339_nano(base::Time::from_utc(std::chrono::system_clock::now()));
  return payload;
}

std::string fallback(std::string_view text, std::string_view fallbackText) {
  return std::string(text.empty() ? fallbackText : text);
}

void printFinalBanner(std::string_view flow, const observe::Snapshot& last) {
  const std::string head = "flow=" + std::string(flow) + " version=" + std::string(version);
  std::string text;
  if (last.IsRegistered()) {
    const api::SerialAssertion& serial = *last.Serial;
    text = "\n" + boxBorder(bannerWidth) + "\n" + boxLine("Provisioning complete", bannerWidth) +
           "\n" + boxBorder(bannerWidth) + "\n\n" +
           "  OS-Serial: " + fallback(serial.Serial(), "(missing)") + "\n" +
           "  Brand:     " + fallback(serial.BrandID(), "(unknown)") + "\n" +
           "  Model:     " + fallback(serial.Model(), "(unknown)") + "\n\n" + "DONE " + head +
           " result=registered os-serial=" + fallback(serial.Serial(), "unknown") +
           " ended=" + utcNowToTheSecond() + "\n";
  } else {
    text =
        "\nProvisioning ended before the device was registered.\n"
        "Inspect 'snap changes' or 'journalctl -u snapd' for diagnostic detail.\n"
        "DONE " +
        head + " result=incomplete ended=" + utcNowToTheSecond() + "\n";
  }
  base::stdout_writer().write(text);
}

}  // namespace vesk::provision
