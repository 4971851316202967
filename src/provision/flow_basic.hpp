#pragma once

#include <span>
#include <string>

namespace vesk::provision {

// The basic flow: waits for seeding, submits the device facts without a token and observes
// until the device is registered. Fatal errors end the process; otherwise it returns.
void runBasic(std::span<const std::string> args);

}  // namespace vesk::provision
