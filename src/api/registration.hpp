#pragma once

// The JSON document of the registration payload that the device hands to snapd.

#include <string>

#include "api/records.hpp"

namespace vesk::api {

// The compact document {"claim":…,"hardware":…,"software":…,"collector":…,"collected_at":"…"}
// with the empty members left out and <, > and & in texts escaped.
std::string payloadDocument(const RegistrationPayload& payload);

}  // namespace vesk::api
