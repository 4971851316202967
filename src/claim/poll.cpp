#include "claim/poll.hpp"

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/duration.hpp"
#include "base/json.hpp"
#include "base/lasting_state.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"

namespace vesk::claim {

namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// When claimed without a time limit of its own.
constexpr base::Nanos kDefaultTTL = 3h;
// The default client's limit for one whole request.
constexpr base::Nanos kRequestLimit = 30s;
// The claim status is a few dozen bytes; anything near this is not the Appstore's answer.
constexpr std::size_t kMaxAnswerBytes = std::size_t{64} << 10U;

base::Nanos orDefault(base::Nanos value, base::Nanos fallback) {
  return value > base::Nanos::zero() ? value : fallback;
}

// `seconds` as a duration; a count too large for 64-bit nanoseconds saturates rather than wraps.
base::Nanos secondsSaturated(std::int64_t seconds) {
  constexpr std::int64_t max_seconds = std::numeric_limits<base::Nanos::rep>::max() / 1'000'000'000;
  if (seconds > max_seconds) return base::Nanos::max();
  return std::chrono::seconds(seconds);
}

base::Result<claimStatusResponse> decodeClaimStatus(std::string_view body) {
  claimStatusResponse out;
  const nlohmann::json value = VESK_TRY(base::parse_first_json_value(body));
  VESK_TRY(base::check_object(value, "claim.claimStatusResponse"));
  VESK_TRY(base::read_string(value, "status", out.Status));
  VESK_TRY(base::read_int64(value, "ttl_seconds", out.TTLSeconds));
  return out;
}

// Where the poll stands: the situation (none before the first answer, then keyed "err",
// "pending" or "unexpected:<status>"), its age and turn to escalate, and its latest detail (the
// last error, or status="…").
class Situation {
 public:
  // Takes `detail` as the latest detail; when `key` differs from the current key, it becomes the
  // current one with its own clock and escalation, and the result is true.
  bool enter(std::string_view key, std::string detail) {
    detail_ = std::move(detail);
    return state_.enter(key, steady_clock::now());
  }

  // The escalation line, once the situation has lasted `after`; each situation has one turn,
  // even when its line is empty.
  std::optional<std::string> escalationDue(base::Nanos after) {
    const auto lasted = state_.escalation_due(steady_clock::now(), after);
    if (!lasted) return std::nullopt;
    std::string line = claimEscalationLine(state_.key(), detail_, *lasted);
    if (line.empty()) return std::nullopt;
    return line;
  }

 private:
  base::LastingState state_;
  std::string detail_;
};

}  // namespace

base::Nanos Poller::interval() const {
  return orDefault(Interval, 60s);
}
base::Nanos Poller::fastInterval() const {
  return orDefault(FastInterval, 20s);
}
base::Nanos Poller::fastDuration() const {
  return orDefault(FastDuration, 3min);
}
base::Nanos Poller::escalateAfter() const {
  return orDefault(EscalateAfter, 5min);
}

std::shared_ptr<const http::HttpClient> Poller::httpClient() {
  if (!HTTPClient) {
    HTTPClient = std::make_shared<const http::HttpClient>(
        http::HttpOptions{.timeout = kRequestLimit,
                          .follow_redirects = http::FollowRedirects::yes,
                          .max_body_bytes = kMaxAnswerBytes});
  }
  return HTTPClient;
}

base::Writer& Poller::output() const {
  return Output != nullptr ? *Output : base::discard_writer();
}

base::Result<claimStatusResponse> queryClaimStatus(const base::Context& ctx,
                                                   const http::HttpClient& client,
                                                   const std::string& url,
                                                   const std::string& token) {
  const claimStatusRequest request{.Token = token};
  const http::HttpRequest http{
      .method = "POST",
      .url = url,
      .headers = {{"Content-Type", "application/json"}},
      .body = base::dump_compact(nlohmann::ordered_json{{"token", request.Token}})};
  VESK_TRY(http::validate_request(http));

  auto response = client.send(ctx, http);
  if (!response) {
    if (auto ended = ctx.err()) return std::unexpected(*ended);
    if (is(response.error(), http::kClientTimeout)) {
      return base::fail_wrap("claim-status request timed out after " +
                                 base::format_duration(client.options().timeout) + ": ",
                             response.error());
    }
    return std::unexpected(response.error());
  }
  // Any HTTP status will do: what counts is a body that says where the token stands.
  auto body = response->read_body();
  if (!body) return base::fail_wrap("decode response: ", body.error());
  auto decoded = decodeClaimStatus(*body);
  if (!decoded) return base::fail_wrap("decode response: ", decoded.error());
  return decoded;
}

std::string claimEscalationLine(std::string_view key, std::string_view detail, base::Nanos lasted) {
  const std::string how_long = base::format_duration(base::round_to_seconds(lasted));
  if (key == "err") {
    return fmt::format("Still cannot reach the Vesk Appstore after {}; last error: {}", how_long,
                       base::truncate(detail, 200));
  }
  if (key == "pending") {
    return fmt::format("Still waiting for the token to be entered in the Appstore (it has been {})",
                       how_long);
  }
  if (detail.empty()) return "";
  return fmt::format("State {} persisted for {} ({})", base::quote(key), how_long, detail);
}

base::Result<ClaimResult> Poller::Run(const base::Context& ctx, const std::string& url,
                                      const std::string& token) {
  const base::Nanos slow_wait = interval();
  const base::Nanos fast_wait = fastInterval();
  const base::Nanos fast_phase = fastDuration();
  const base::Nanos escalate_after = escalateAfter();
  const std::shared_ptr<const http::HttpClient> client = httpClient();

  logState("Waiting for you to enter the token in the Vesk Appstore...");
  const auto start = steady_clock::now();
  Situation situation;
  for (bool first_poll = true;; first_poll = false) {
    if (!first_poll) {
      // Counted from the end of the previous answer, so a slow Appstore is asked less often.
      const bool fast = steady_clock::now() - start < fast_phase;
      if (!ctx.sleep_for(fast ? fast_wait : slow_wait)) {
        return std::unexpected(ctx.err().value_or(base::Canceled));
      }
    }
    if (auto line = situation.escalationDue(escalate_after)) logf("{}", *line);

    auto answer = queryClaimStatus(ctx, *client, url, token);
    if (!answer) {
      if (situation.enter("err", answer.error().message())) {
        logf("Cannot reach the Vesk Appstore yet; will keep trying");
      }
      continue;
    }
    const std::string& status = answer->Status;
    if (status == "pending") {
      situation.enter("pending", "");
    } else if (status == "claimed") {
      logState("Token accepted, registering device...");
      const base::Nanos ttl =
          answer->TTLSeconds > 0 ? secondsSaturated(answer->TTLSeconds) : kDefaultTTL;
      return ClaimResult{.claimed = true, .ttl = ttl};
    } else if (status == "expired") {
      logState("Token expired before registration completed");
      return ClaimResult{};
    } else if (situation.enter("unexpected:" + status, "status=" + base::quote(status))) {
      logf("Unexpected response from the Appstore; will keep trying");
    }
  }
}

}  // namespace vesk::claim
