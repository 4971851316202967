#pragma once

// The registration payload that the device hands to snapd, and its JSON document.

#include <string>

#include "base/error.hpp"

namespace vesk::api {

// The empty member initialisers below let g++ 12 accept designated initialisers that leave
// members out (-Wmissing-field-initializers).
// NOLINTBEGIN(readability-redundant-member-init)

// Five members, each left out of the document when empty. Claim, Hardware, Software and
// Collector hold JSON text that is embedded as the value it holds.
struct RegistrationPayload {
  std::string Claim{};
  std::string Hardware{};
  std::string Software{};
  std::string Collector{};
  std::string CollectedAt{};  // RFC 3339 text
};

// The compact document {"claim":…,"hardware":…,"software":…,"collector":…,"collected_at":"…"}
// with the empty members left out and <, > and & in texts escaped. Fails when a raw member is
// not valid JSON.
base::Result<std::string> payloadDocument(const RegistrationPayload& payload);

// NOLINTEND(readability-redundant-member-init)

}  // namespace vesk::api
