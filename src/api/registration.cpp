/*
 * Builds the payload text by walking a table of the optional members, adding the collection time
 * and dumping the result compactly.
 */
#include "api/registration.hpp"

#include <array>
#include <utility>

#include "base/json.hpp"

namespace vesk::api {

std::string payloadDocument(const RegistrationPayload& payload) {
  // Table order is document order, since ordered_json keeps insertion order.
  const std::array<std::pair<const char*, const std::optional<nlohmann::ordered_json>*>, 4> members{
      {
          {"claim", &payload.Claim},
          {"hardware", &payload.Hardware},
          {"software", &payload.Software},
          {"collector", &payload.Collector},
      }};
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [key, member] : members) {
    // Presence decides, not content: JSON null or {} is still written.
    if (member->has_value()) doc[key] = **member;
  }
  if (!payload.CollectedAt.empty()) doc["collected_at"] = payload.CollectedAt;
  return base::dump_compact(doc);
}

}  // namespace vesk::api
