#pragma once

#include <span>
#include <string>

namespace vesk::provision {

// The claiming-token flow: shows a token, polls the store until a person claims it, then
// registers within the time the store grants, or cleans up and reboots.
void runClaimingToken(std::span<const std::string> args);

// The store's claim-status address for its base URL (trailing "/" removed first).
std::string claimStatusURL(std::string_view storeURL);

}  // namespace vesk::provision
