#pragma once

// The registration payload that the device hands to snapd, and its JSON document.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vesk::api {

// The empty member initialisers below let g++ 12 accept designated initialisers that leave
// members out (-Wmissing-field-initializers).
// NOLINTBEGIN(readability-redundant-member-init)

// Five members, each left out of the document when empty. Claim, Hardware, Software and
// Collector are JSON documents, embedded as they are.
struct RegistrationPayload {
  std::optional<nlohmann::ordered_json> Claim{};
  std::optional<nlohmann::ordered_json> Hardware{};
  std::optional<nlohmann::ordered_json> Software{};
  std::optional<nlohmann::ordered_json> Collector{};
  std::string CollectedAt{};  // RFC 3339 text
};

// The compact document {"claim":…,"hardware":…,"software":…,"collector":…,"collected_at":"…"}
// with the empty members left out and <, > and & in texts escaped.
std::string payloadDocument(const RegistrationPayload& payload);

// NOLINTEND(readability-redundant-member-init)

}  // namespace vesk::api
