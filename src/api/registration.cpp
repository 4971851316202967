#include "api/registration.hpp"

#include <array>
#include <utility>

#include "api/client.hpp"
#include "api/exchange.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace vesk::api {

namespace {

// The Appstore URL: a failing answer shows snapd's message, or else its status; the type of the
// envelope is not looked at.
constexpr Endpoint kStoreURL{.path = "/v2/vesk/appstore-url",
                             .statusName = "GET /v2/vesk/appstore-url",
                             .resultError = "snapd: decode result: "};

// Registration data: a 200 is success whatever its body says; any other answer shows snapd's
// message, or else its status, also when its body cannot be read or decoded.
constexpr Endpoint kRegistrationData{.method = "POST",
                                     .path = "/v2/vesk/provisioning/registration-data",
                                     .readsSuccessBody = false,
                                     .undecodableByStatus = true,
                                     .statusName = "POST registration-data"};

}  // namespace

std::string payloadDocument(const RegistrationPayload& payload) {
  const std::array<std::pair<const char*, const std::optional<nlohmann::ordered_json>*>, 4> members{
      {
          {"claim", &payload.Claim},
          {"hardware", &payload.Hardware},
          {"software", &payload.Software},
          {"collector", &payload.Collector},
      }};
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [key, member] : members) {
    if (member->has_value()) doc[key] = **member;
  }
  if (!payload.CollectedAt.empty()) doc["collected_at"] = payload.CollectedAt;
  return base::dump_compact(doc);
}

base::Result<std::string> Client::GetStoreURL(const base::Context& ctx) const {
  const std::string url =
      VESK_TRY(decodeResult(kStoreURL, exchange(ctx, kStoreURL), decode::storeURL));
  // A URL of slashes only is as empty as none: without them it names no store at all.
  const std::string_view trimmed = base::trim_right(url, "/");
  if (trimmed.empty()) return base::fail("snapd: empty Appstore URL");
  return std::string(trimmed);
}

base::Status Client::PostRegistrationData(const base::Context& ctx,
                                          const RegistrationPayload& payload) const {
  return postRegistration(ctx, payloadDocument(payload));
}

base::Status Client::ForgetRegistrationData(const base::Context& ctx) const {
  return postRegistration(ctx, R"({"action":"forget"})");
}

base::Status Client::postRegistration(const base::Context& ctx, std::string body) const {
  VESK_TRY(exchange(ctx, kRegistrationData, {}, std::move(body)));
  return {};
}

}  // namespace vesk::api
