/*
 * Implements the client's read-only state queries. Each method takes a constant Endpoint, has
 * exchange send the request and judge the answer, and gives the outcome to decodeResult with the
 * matching decoder. The same Endpoint must go to both calls, as the first uses its rules and the
 * second its error prefix.
 */
#include <utility>

#include "api/client.hpp"
#include "api/exchange.hpp"

namespace vesk::api {

namespace {

// The state queries: a GET answered by 200 with a sync envelope, whose result each decodes in
// its own way.
constexpr Endpoint stateQuery(std::string_view path, std::string_view resultError) {
  // statusName can stay empty: with syncOnly set, a failure is worded by type and status before
  // that name would be used.
  return {.path = path, .syncOnly = true, .resultError = resultError};
}

constexpr Endpoint kSystemInfo = stateQuery("/v2/system-info", "snapd: decode system-info: ");
constexpr Endpoint kSeeding =
    stateQuery("/v2/debug?aspect=seeding", "snapd: decode seeding info: ");
constexpr Endpoint kChanges = stateQuery("/v2/changes", "snapd: decode changes: ");
// Ends in a slash because GetChange appends the id: "42" asks for /v2/changes/42.
constexpr Endpoint kChange = stateQuery("/v2/changes/", "snapd: decode change: ");
constexpr Endpoint kWarnings = stateQuery("/v2/warnings", "snapd: decode warnings: ");

}  // namespace

base::Result<SystemInfo> Client::GetSystemInfo(const base::Context& ctx) const {
  return decodeResult(kSystemInfo, exchange(ctx, kSystemInfo), decode::systemInfo);
}

base::Result<bool> Client::IsSeeded(const base::Context& ctx) const {
  return decodeResult(kSeeding, exchange(ctx, kSeeding), decode::seeded);
}

base::Result<std::vector<Change>> Client::GetChanges(const base::Context& ctx,
                                                     std::string_view filter) const {
  // An empty filter adds no query at all; "ready" gives /v2/changes?select=ready.
  const std::string select = filter.empty() ? "" : "?select=" + std::string(filter);
  return decodeResult(kChanges, exchange(ctx, kChanges, select), decode::changes);
}

base::Result<std::shared_ptr<const Change>> Client::GetChange(const base::Context& ctx,
                                                              std::string_view id) const {
  Change change = VESK_TRY(decodeResult(kChange, exchange(ctx, kChange, id), decode::change));
  // Moves the decoded change into shared, read-only storage, so holders can share one copy of its
  // task logs.
  return std::make_shared<const Change>(std::move(change));
}

base::Result<std::vector<Warning>> Client::GetWarnings(const base::Context& ctx) const {
  return decodeResult(kWarnings, exchange(ctx, kWarnings), decode::warnings);
}

}  // namespace vesk::api
