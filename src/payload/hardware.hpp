#pragma once

// The hardware document of the registration payload: identity strings, TPM and Secure Boot
// state and network interfaces. Serial numbers never leave the device through it.

#include <nlohmann/json.hpp>
#include <string>

#include "collector/collect.hpp"

namespace vesk::payload {

// The hardware document for `facts`, keys in document order, with the host name read under
// `root` ("/" on a device).
nlohmann::ordered_json HardwareJSON(const collector::HardwareFacts& facts,
                                    const std::string& root = "/");

}  // namespace vesk::payload
