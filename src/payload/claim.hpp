#pragma once

// The claim document: the claiming token that binds the device to an Appstore account.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vesk::payload {

// {"token":…} for `token`; no bytes at all for an empty token, so the payload has no claim.
base::Result<std::string> ClaimJSON(std::string_view token);

}  // namespace vesk::payload
