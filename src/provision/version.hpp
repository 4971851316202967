#pragma once

#include <string_view>

namespace vesk::provision {

// The program's version, shown in usage, banners, the START/DONE lines and the payload.
inline constexpr std::string_view kVersion = "1.2.0";

// The path from which snapd waits for our registration payload.
inline constexpr std::string_view kExpectedInstallPath = "/usr/bin/vesk-provisioning";

}  // namespace vesk::provision
