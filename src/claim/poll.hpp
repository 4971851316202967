#pragma once

// The claim-status poller: asks the Appstore, at first every 20 seconds and later every minute,
// whether a person has entered the claiming token, until it is claimed or has expired or the
// caller gives up. It narrates on the console: one line when waiting starts, one at each change
// of situation, and one escalation line when a situation lasts too long.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/quote.hpp"
#include "base/time.hpp"
#include "base/writer.hpp"
#include "http/http_client.hpp"

namespace vesk::claim {

// What the claim-status endpoint is sent.
struct claimStatusRequest {
  std::string Token;  // "token"
};

// What the claim-status endpoint answers; other members are ignored.
struct claimStatusResponse {
  std::string Status;           // "status": "pending", "claimed", "expired" or anything else
  std::int64_t TTLSeconds = 0;  // "ttl_seconds", 0 when absent
};

// How a poll ended without an error.
struct ClaimResult {
  bool claimed = false;
  // The time the Appstore grants for registration; positive when claimed, else zero.
  base::Nanos ttl{0};
};

// A field left zero (or negative) takes its default through the accessor of the same name.
struct Poller {
  base::Nanos Interval{0};       // between polls after the fast phase; 60 s
  base::Nanos FastInterval{0};   // between polls in the fast phase; 20 s
  base::Nanos FastDuration{0};   // length of the fast phase from the start of Run; 3 min
  base::Nanos EscalateAfter{0};  // how long a situation lasts before its escalation line; 5 min
  // Sends the requests; when empty, the first Run stores a new client with a 30 s limit here.
  // (The braces let callers leave it out of designated initializers under -Wextra.)
  std::shared_ptr<const http::HttpClient>
      HTTPClient{};  // NOLINT(readability-redundant-member-init)
  // Receives the console lines (not owned); nullptr discards them.
  base::Writer* Output = nullptr;

  // Polls `url` for `token` until the token is claimed ({true, ttl}) or expired ({false, 0}), or
  // fails with the context's error once `ctx` has ended. Failed requests are retried for ever.
  base::Result<ClaimResult> Run(const base::Context& ctx, const std::string& url,
                                const std::string& token);

  base::Nanos interval() const;
  base::Nanos fastInterval() const;
  base::Nanos fastDuration() const;
  base::Nanos escalateAfter() const;
  // HTTPClient, first filled with the default client if empty.
  std::shared_ptr<const http::HttpClient> httpClient();
  base::Writer& output() const;

  // Writes "[HH:MM:SS] <message>\n" (local time) to the output in one write. The message may
  // carry the store's texts (in error details), so its control characters are made visible.
  template <typename... Args>
  void logf(fmt::format_string<Args...> format, Args&&... args) const {
    output().write(stampedLine(fmt::format(format, std::forward<Args>(args)...)));
  }
  // Writes `message` as logf does, as where the token stands now: the console shows the latest
  // one again after output that a stalled console could not take (base::Keep::state).
  void logState(std::string_view message) const {
    output().write(stampedLine(message), base::Keep::state);
  }
  static std::string stampedLine(std::string_view message) {
    return base::escape_controls(base::stamped(std::chrono::system_clock::now(), message)) + "\n";
  }
};

// Sends one claim-status request for `token` to `url` and decodes the answer, whatever its HTTP
// status. No retry.
base::Result<claimStatusResponse> queryClaimStatus(const base::Context& ctx,
                                                   const http::HttpClient& client,
                                                   const std::string& url,
                                                   const std::string& token);

// The escalation line for situation `key` ("err", "pending" or "unexpected:<status>") with its
// `detail` after it has lasted `lasted`, or empty text for no line.
std::string claimEscalationLine(std::string_view key, std::string_view detail, base::Nanos lasted);

}  // namespace vesk::claim
