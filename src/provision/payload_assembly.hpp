#pragma once

// What both flows share at their end: the registration payload built from the device facts and
// an optional token, and the final banner with its machine-readable DONE line.

#include <string>
#include <string_view>

#include "api/registration.hpp"
#include "collector/collect.hpp"
#include "observe/snapshot.hpp"

namespace vesk::provision {

// The payload for `facts` and `token` (empty: no claim member). A failure to hash our own
// executable only warns; nothing else can fail.
api::RegistrationPayload buildPayload(std::string_view token,
                                      const collector::HardwareFacts& facts);

// The success banner with the device's identity when `last` holds a serial assertion, else the
// incomplete notice; then the DONE line. On standard output.
void printFinalBanner(std::string_view flow, const observe::Snapshot& last);

// `text`, or `fallbackText` when `text` is empty.
std::string fallback(std::string_view text, std::string_view fallbackText);

}  // namespace vesk::provision
