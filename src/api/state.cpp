#include <utility>

#include "api/client.hpp"
#include "api/decode.hpp"

namespace vesk::api {

namespace {

// Runs the result decoder of a state query, wrapping its failure in the query's own message.
template <typename Decode>
auto decoded(base::Result<nlohmann::json> result, const std::string& decode_error, Decode decode)
    -> decltype(decode(*result)) {
  if (!result) return std::unexpected(result.error());
  auto value = decode(*result);
  if (!value) return base::fail_wrap(decode_error, value.error());
  return value;
}

}  // namespace

base::Result<SystemInfo> Client::GetSystemInfo(const base::Context& ctx) const {
  const std::string error = "snapd: decode system-info: ";
  return decoded(getSync(ctx, "/v2/system-info", error), error, decode::system_info);
}

base::Result<bool> Client::IsSeeded(const base::Context& ctx) const {
  const std::string error = "snapd: decode seeding info: ";
  return decoded(getSync(ctx, "/v2/debug?aspect=seeding", error), error, decode::seeded);
}

base::Result<std::vector<Change>> Client::GetChanges(const base::Context& ctx,
                                                     std::string_view filter) const {
  std::string path = "/v2/changes";
  if (!filter.empty()) path += "?select=" + std::string(filter);
  const std::string error = "snapd: decode changes: ";
  return decoded(getSync(ctx, path, error), error, decode::changes);
}

base::Result<std::shared_ptr<const Change>> Client::GetChange(const base::Context& ctx,
                                                              std::string_view id) const {
  const std::string error = "snapd: decode change: ";
  auto change =
      decoded(getSync(ctx, "/v2/changes/" + std::string(id), error), error, decode::change);
  if (!change) return std::unexpected(change.error());
  return std::make_shared<const Change>(std::move(*change));
}

base::Result<std::vector<Warning>> Client::GetWarnings(const base::Context& ctx) const {
  const std::string error = "snapd: decode warnings: ";
  return decoded(getSync(ctx, "/v2/warnings", error), error, decode::warnings);
}

}  // namespace vesk::api
