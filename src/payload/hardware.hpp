#pragma once

// The hardware document of the registration payload: identity strings, TPM and Secure Boot
// state and network interfaces. Serial numbers never leave the device through it.

#include <string>

#include "base/error.hpp"
#include "collector/hardware.hpp"

namespace vesk::payload {

// The compact hardware document for `facts`, with the host name read under `root` ("/" on a
// device).
base::Result<std::string> HardwareJSON(const collector::HardwareFacts& facts,
                                       const std::string& root = "/");

}  // namespace vesk::payload
