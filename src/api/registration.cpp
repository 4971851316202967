#include "api/registration.hpp"

#include <array>
#include <utility>

#include "api/client.hpp"
#include "api/decode.hpp"
#include "base/json.hpp"

namespace vesk::api {

namespace {

constexpr std::string_view kRegistrationPath = "/v2/vesk/provisioning/registration-data";

}  // namespace

base::Result<std::string> payload_document(const RegistrationPayload& payload) {
  const std::array<std::pair<std::string_view, const std::string*>, 4> raw_members{{
      {"claim", &payload.Claim},
      {"hardware", &payload.Hardware},
      {"software", &payload.Software},
      {"collector", &payload.Collector},
  }};
  std::string doc = "{";
  for (const auto& [key, raw] : raw_members) {
    if (raw->empty()) continue;
    auto compact = base::compact_raw(*raw);
    if (!compact) {
      return base::fail_wrap(
          "json: error calling MarshalJSON for member \"" + std::string(key) + "\": ",
          compact.error());
    }
    if (doc.size() > 1) doc += ',';
    doc += "\"" + std::string(key) + "\":" + *compact;
  }
  if (!payload.CollectedAt.empty()) {
    if (doc.size() > 1) doc += ',';
    doc += "\"collected_at\":" + base::dump_compact(nlohmann::ordered_json(payload.CollectedAt));
  }
  return doc + "}";
}

base::Result<std::string> Client::GetStoreURL(const base::Context& ctx) const {
  auto response = send(ctx, "GET", "/v2/vesk/appstore-url", {}, std::nullopt);
  if (!response) return std::unexpected(response.error());
  auto body = response->read_body();
  if (!body) return base::fail_wrap("snapd: decode response: ", body.error());
  auto env = decode::envelope(*body);
  if (!env) return base::fail_wrap("snapd: decode response: ", env.error());

  const std::string status = std::to_string(response->status());
  if (response->status() != 200) {
    const std::string message = decode::error_message(*env);
    if (!message.empty()) return base::fail("snapd: " + message + " (status " + status + ")");
    return base::fail("snapd: GET /v2/vesk/appstore-url returned status " + status);
  }
  const std::optional<nlohmann::json>& result = env->Result;
  if (!result.has_value()) {
    return base::fail_wrap("snapd: decode result: ", base::Error("no result in the response"));
  }
  auto url = decode::store_url(result.value());
  if (!url) return base::fail_wrap("snapd: decode result: ", url.error());
  // A URL of slashes only is as empty as none: without them it names no store at all.
  const auto keep = url->find_last_not_of('/');
  if (keep == std::string::npos) return base::fail("snapd: empty Appstore URL");
  url->erase(keep + 1);
  return std::move(*url);
}

base::Status Client::PostRegistrationData(const base::Context& ctx,
                                          const RegistrationPayload& payload) const {
  auto doc = payload_document(payload);
  if (!doc) return base::fail_wrap("snapd: marshal payload: ", doc.error());
  return postRegistration(ctx, std::move(*doc));
}

base::Status Client::ForgetRegistrationData(const base::Context& ctx) const {
  return postRegistration(ctx, R"({"action":"forget"})");
}

base::Status Client::postRegistration(const base::Context& ctx, std::string body) const {
  auto response =
      send(ctx, "POST", kRegistrationPath, {{"Content-Type", "application/json"}}, std::move(body));
  if (!response) return std::unexpected(response.error());
  if (response->status() == 200) return {};

  const std::string status = std::to_string(response->status());
  // Unlike the other answers, one that cannot be read or decoded is reported by its status.
  if (auto answer = response->read_body()) {
    if (auto env = decode::envelope(*answer)) {
      const std::string message = decode::error_message(*env);
      if (!message.empty()) return base::fail("snapd: " + message + " (status " + status + ")");
    }
  }
  return base::fail("snapd: POST registration-data returned status " + status);
}

}  // namespace vesk::api
