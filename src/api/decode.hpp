#pragma once

// Decoding snapd's JSON answers: the envelope around every answer and the results inside it.
// Shapes are checked strictly: a member of the wrong kind fails, null leaves a field empty,
// unknown members are ignored.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.hpp"
#include "base/error.hpp"

namespace vesk::api {

// The outer object of every JSON answer of snapd.
struct snapdEnvelope {
  std::string Type;
  std::int64_t StatusCode = 0;  // read, never consulted: the HTTP status decides
  // The "result" member, undecoded; empty when the member is missing (JSON null is kept).
  std::optional<nlohmann::json> Result;
};

namespace decode {

// The envelope in the first JSON value of `body`; whatever follows that value is ignored.
base::Result<snapdEnvelope> envelope(std::string_view body);

// The "message" of the envelope's result, or empty text when it has none or the result is of
// another shape.
std::string errorMessage(const snapdEnvelope& env);

// The "url" of the store-URL result.
base::Result<std::string> storeURL(const nlohmann::json& result);

base::Result<SystemInfo> systemInfo(const nlohmann::json& result);
// The "seeded" member of the seeding result.
base::Result<bool> seeded(const nlohmann::json& result);
base::Result<std::vector<Change>> changes(const nlohmann::json& result);
base::Result<Change> change(const nlohmann::json& result);
base::Result<std::vector<Warning>> warnings(const nlohmann::json& result);

}  // namespace decode
}  // namespace vesk::api
