#pragma once

// The claim document: the claiming token that binds the device to an Appstore account.

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace vesk::payload {

// {"token":…} for `token`; nothing at all for an empty token, so the payload has no claim.
std::optional<nlohmann::ordered_json> ClaimJSON(std::string_view token);

}  // namespace vesk::payload
