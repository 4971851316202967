/*
 * Wraps the token as given, untrimmed; only a zero-length one yields no object.
 */
#include "payload/claim.hpp"

namespace vesk::payload {

std::optional<nlohmann::ordered_json> ClaimJSON(std::string_view token) {
  if (token.empty()) return std::nullopt;
  return nlohmann::ordered_json{{"token", token}};
}

}  // namespace vesk::payload
