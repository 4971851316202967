#include "payload/claim.hpp"

#include "base/json.hpp"

namespace vesk::payload {

base::Result<std::string> ClaimJSON(std::string_view token) {
  if (token.empty()) return std::string();
  return base::dump_compact(nlohmann::ordered_json{{"token", token}});
}

}  // namespace vesk::payload
