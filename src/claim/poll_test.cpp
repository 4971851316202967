#include "claim/poll.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/duration.hpp"
#include "base/testing/buffer_writer.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/log_capture.hpp"
#include "http/testing/http_peer.hpp"
#include "http/testing/loopback.hpp"

namespace vesk::claim {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

constexpr const char* kPath = "/device/v3/provisioning/claim/status";
constexpr const char* kToken = "ABCD-EFGH-JKMN";

using http::testing::HttpAnswer;
using http::testing::in_turn;
using http::testing::ReceivedRequest;

// An answer of the store, which closes each connection after its answer.
HttpAnswer json(std::string body, int status = 200, std::string contentType = "application/json") {
  HttpAnswer a = http::testing::http_answer(
      status, std::move(body), {{"Content-Type", std::move(contentType)}, {"Connection", "close"}});
  a.after = http::testing::AfterAnswer::close;
  return a;
}
HttpAnswer statusIs(const std::string& status) {
  return json(R"({"status":")" + status + R"("})");
}
HttpAnswer held() {
  return http::testing::silence();
}
HttpAnswer html() {
  return json("<html><body>Bad gateway</body></html>", 200, "text/html");
}

// A stand-in for the Appstore on a loopback port, answering each request with what the handler
// returns for it.
class Store : public http::testing::HttpPeer {
 public:
  explicit Store(Handler handler) : HttpPeer(std::move(handler), Transport::tcp_loopback) {}

  // The claim-status URL on this store.
  std::string url() const { return HttpPeer::url(kPath); }
};

// The lines a Poller wrote, without their "[HH:MM:SS] " stamps (whose shape is checked).
std::vector<std::string> linesOf(const base::testing::BufferWriter& out) {
  return base::testing::without_stamps(out.lines());
}

// Waits until `out` holds `n` lines; a hang guard of ten seconds.
void waitForLines(const base::testing::BufferWriter& out, std::size_t n) {
  (void)base::testing::eventually([&] { return out.lines().size() >= n; });
}

// A loopback URL on which nothing listens.
std::string closedPortURL(const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(http::testing::refusing_loopback_port()) + path;
}

constexpr const char* kWaiting = "Waiting for you to enter the token in the Vesk Appstore...";
constexpr const char* kCannotReach = "Cannot reach the Vesk Appstore yet; will keep trying";
constexpr const char* kUnexpected = "Unexpected response from the Appstore; will keep trying";
constexpr const char* kExpired = "Token expired before registration completed";
constexpr const char* kAccepted = "Token accepted, registering device...";

class PollerTest : public ::testing::Test {
 protected:
  // Fast polling, escalation after `escalate_after`, output into `out_`.
  Poller poller(base::Nanos escalateAfter = 1h) {
    return Poller{
        .Interval = 1h,
        .FastInterval = 10ms,
        .FastDuration = 1h,
        .EscalateAfter = escalateAfter,
        .HTTPClient = std::make_shared<const http::HttpClient>(http::HttpOptions{.timeout = 5s}),
        .Output = &out_};
  }

  base::testing::BufferWriter out_;
  base::Context ctx_ = base::Context::background();
};

TEST(PollerDefaults, ZeroOrNegativeFieldsTakeTheDefaults) {
  for (const base::Nanos unset : {base::Nanos{0}, base::Nanos{-1}}) {
    const Poller p{
        .Interval = unset, .FastInterval = unset, .FastDuration = unset, .EscalateAfter = unset};
    EXPECT_EQ(p.interval(), 60s);
    EXPECT_EQ(p.fastInterval(), 20s);
    EXPECT_EQ(p.fastDuration(), 3min);
    EXPECT_EQ(p.escalateAfter(), 5min);
  }
  Poller p;
  const auto client = p.httpClient();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->options().timeout, 30s);
  EXPECT_EQ(p.HTTPClient, client);  // stored, so later runs reuse it
  EXPECT_EQ(p.httpClient(), client);
  EXPECT_EQ(&p.output(), &base::discard_writer());
}

TEST_F(PollerTest, QueryPostsTheTokenAndDecodesAnyStatus) {
  const struct {
    HttpAnswer reply;
    std::string status;      // when decoded
    std::int64_t ttl = 0;    // when decoded
    std::string errorStart;  // when not
  } cases[] = {
      {json(R"({"status":"claimed","ttl_seconds":900,"extra":[1]})"), "claimed", 900, ""},
      {json(R"({"status":"pending"})", 500), "pending", 0, ""},
      {json(R"({"status":"pending"} and then some)"), "pending", 0, ""},
      {json("null"), "", 0, ""},
      {json(R"({"ttl_seconds":null})"), "", 0, ""},
      {html(), "", 0, "decode response: "},
      {json(""), "", 0, "decode response: EOF"},
      {json(R"({"status":"claimed","ttl_seconds":1.5})"), "", 0, "decode response: "},
      {json(R"({"status":"claimed","ttl_seconds":"900"})"), "", 0, "decode response: "},
      {json(R"({"status":7})"), "", 0, "decode response: "},
      {json(R"(["pending"])"), "", 0, "decode response: "},
  };
  for (const auto& c : cases) {
    const Store store([&](const ReceivedRequest&) { return c.reply; });
    auto got = queryClaimStatus(ctx_, *poller().HTTPClient, store.url(), kToken);
    if (c.errorStart.empty()) {
      ASSERT_TRUE(got) << c.reply.body << ": " << got.error().message();
      EXPECT_EQ(got->Status, c.status);
      EXPECT_EQ(got->TTLSeconds, c.ttl);
    } else {
      ASSERT_FALSE(got) << c.reply.body;
      EXPECT_TRUE(got.error().message().starts_with(c.errorStart)) << got.error().message();
    }
    const auto seen = store.requests();
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_TRUE(seen[0].head.starts_with(std::string("POST ") + kPath + " HTTP/1.1\r\n"));
    EXPECT_NE(seen[0].head.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
    EXPECT_EQ(seen[0].body, R"({"token":"ABCD-EFGH-JKMN"})");
  }
}

TEST_F(PollerTest, QueryEscapesTheTokenAndPassesBuildErrorsOn) {
  const Store store(in_turn({statusIs("pending")}));
  ASSERT_TRUE(queryClaimStatus(ctx_, *poller().HTTPClient, store.url(), "a\"<&>\\"));
  EXPECT_EQ(store.requests().at(0).body, R"({"token":"a\"\u003c\u0026\u003e\\"})");

  auto bad = queryClaimStatus(ctx_, *poller().HTTPClient, "not a url", kToken);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            http::validate_request({.method = "POST", .url = "not a url"}).error().message());
}

TEST_F(PollerTest, QueryTimeoutNamesTheClientsLimit) {
  const Store store([](const ReceivedRequest&) { return held(); });
  const http::HttpClient client(http::HttpOptions{.timeout = 200ms});
  auto got = queryClaimStatus(ctx_, client, store.url(), kToken);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("claim-status request timed out after 200ms: "))
      << got.error().message();
  EXPECT_TRUE(is(got.error(), http::kClientTimeout));

  // A caller's deadline is the caller's error, not the client's timeout.
  auto [short_ctx, cancel] = base::with_timeout(ctx_, 100ms);
  auto ended = queryClaimStatus(short_ctx, *poller().HTTPClient, store.url(), kToken);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "context deadline exceeded");
}

TEST_F(PollerTest, ClaimedReturnsTheGrantedTime) {
  const struct {
    std::string body;
    base::Nanos ttl;
  } cases[] = {
      {R"({"status":"claimed","ttl_seconds":900})", 15min},
      {R"({"status":"claimed"})", 3h},
      {R"({"status":"claimed","ttl_seconds":0})", 3h},
      {R"({"status":"claimed","ttl_seconds":-60})", 3h},
      // Too many seconds for a nanosecond count: the longest time, never a wrapped one.
      {R"({"status":"claimed","ttl_seconds":9223372036854775807})", base::Nanos::max()},
      {R"({"status":"claimed","ttl_seconds":9223372037})", base::Nanos::max()},
  };
  for (const auto& c : cases) {
    out_.clear();
    const Store store(in_turn({statusIs("pending"), json(c.body)}));
    Poller p = poller();
    auto got = p.Run(ctx_, store.url(), kToken);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->claimed);
    EXPECT_EQ(got->ttl, c.ttl) << c.body;
    EXPECT_EQ(linesOf(out_), (std::vector<std::string>{kWaiting, kAccepted}));
  }
}

TEST_F(PollerTest, ExpiredReturnsUnclaimedAfterItsLine) {
  const Store store(in_turn({statusIs("expired")}));
  Poller p = poller();
  auto got = p.Run(ctx_, store.url(), kToken);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->claimed);
  EXPECT_EQ(got->ttl, 0s);
  EXPECT_EQ(linesOf(out_), (std::vector<std::string>{kWaiting, kExpired}));
  EXPECT_EQ(store.requests().size(), 1U);
}

// Each change of situation has its line, and each situation escalates once after it has lasted
// EscalateAfter. Requests are at least FastInterval apart, so 30 answers of one kind last at
// least 290 ms, beyond the 200 ms threshold.
TEST_F(PollerTest, LongSituationsEscalateOnce) {
  std::vector<HttpAnswer> replies;
  const auto add = [&](const HttpAnswer& r, int n) { replies.insert(replies.end(), n, r); };
  add(html(), 30);               // unreachable
  add(statusIs("pending"), 30);  // pending after err: no line of its own, a count of its own
  add(json("{}", 500), 30);      // an unexpected, empty status
  add(statusIs("weird"), 30);    // another unexpected status is another situation
  add(statusIs("expired"), 1);
  const Store store(in_turn(replies));
  Poller p = poller(200ms);
  ASSERT_TRUE(p.Run(ctx_, store.url(), kToken));

  const auto lines = linesOf(out_);
  const std::vector<std::string> patterns = {
      kWaiting,
      kCannotReach,
      R"(Still cannot reach the Vesk Appstore after \d+s; last error: decode response: .+)",
      R"(Still waiting for the token to be entered in the Appstore \(it has been \d+s\))",
      kUnexpected,
      R"(State "unexpected:" persisted for \d+s \(status=""\))",
      kUnexpected,
      R"(State "unexpected:weird" persisted for \d+s \(status="weird"\))",
      kExpired,
  };
  ASSERT_EQ(lines.size(), patterns.size()) << testing::PrintToString(lines);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i]))) << lines[i];
  }
}

TEST_F(PollerTest, EverySwitchToUnreachableIsReportedAgain) {
  const Store store(in_turn({statusIs("pending"), html(), html(), statusIs("pending"), html(),
                             statusIs("pending"), statusIs("expired")}));
  Poller p = poller();
  ASSERT_TRUE(p.Run(ctx_, store.url(), kToken));
  EXPECT_EQ(linesOf(out_),
            (std::vector<std::string>{kWaiting, kCannotReach, kCannotReach, kExpired}));
}

TEST_F(PollerTest, UnreachableEscalationCarriesTheLastErrorCutAt200Bytes) {
  // A long path makes the connection error longer than 200 bytes.
  const std::string url = closedPortURL("/" + std::string(300, 'x'));
  const auto error = queryClaimStatus(ctx_, *poller().HTTPClient, url, kToken);
  ASSERT_FALSE(error);
  ASSERT_GT(error.error().message().size(), 200U);

  Poller p = poller(200ms);
  auto [ctx, cancel] = base::with_cancel(ctx_);
  std::thread stop([&, &cancel = cancel] {
    // Ends the run once the escalation is out and a few more polls have passed quietly.
    waitForLines(out_, 3);
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto got = p.Run(ctx, url, kToken);
  stop.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), base::Canceled));

  const auto lines = linesOf(out_);
  ASSERT_EQ(lines.size(), 3U) << testing::PrintToString(lines);
  EXPECT_EQ(lines[1], kCannotReach);
  const std::regex escalation(
      R"(Still cannot reach the Vesk Appstore after \d+s; last error: (.*))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[2], m, escalation)) << lines[2];
  EXPECT_EQ(m[1].str(), error.error().message().substr(0, 200) + "...");
}

TEST_F(PollerTest, TheStoresTextsAreShownWithTheirControlsVisible) {
  // The JSON parser quotes what it last read, a DEL and a stray C1 byte among it.
  std::vector<HttpAnswer> replies(30, json("\x7f\x9b[2J"));
  replies.push_back(statusIs("expired"));
  const Store store(in_turn(replies));
  Poller p = poller(200ms);
  ASSERT_TRUE(p.Run(ctx_, store.url(), kToken));

  EXPECT_EQ(out_.text().find_first_of("\x7f\x9b"), std::string::npos) << out_.text();
  const auto lines = linesOf(out_);
  ASSERT_EQ(lines.size(), 4U) << testing::PrintToString(lines);
  EXPECT_TRUE(std::regex_match(
      lines[2], std::regex(R"(Still cannot reach the Vesk Appstore after \d+s; last error: )"
                           R"(decode response: .*\\x7f.*)")))
      << lines[2];
}

TEST_F(PollerTest, FirstRequestAtOnceThenFastThenSlowSpacing) {
  const Store store(in_turn({statusIs("pending")}));
  Poller p = poller();
  p.FastInterval = 20ms;
  p.FastDuration = 300ms;
  p.Interval = 1h;  // so that the slow phase sends nothing more
  auto [ctx, cancel] = base::with_cancel(ctx_);
  std::thread run([&, ctx = ctx] { EXPECT_FALSE(p.Run(ctx, store.url(), kToken)); });
  // With waits of 20 ms and 1 h, the first request comes only if nothing is waited for first.
  EXPECT_TRUE(store.wait_for_requests(2, 10s));
  std::this_thread::sleep_for(1500ms);
  cancel();
  run.join();

  // Every wait that began in the fast phase is one of at most 300 / 20 + 1 fast waits, and the
  // next one is the slow wait: a poller still polling fast would send many more.
  const auto seen = store.requests();
  EXPECT_LE(seen.size(), 17U);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].at - seen[i - 1].at, 20ms);
  EXPECT_EQ(linesOf(out_), std::vector<std::string>{kWaiting});
}

TEST_F(PollerTest, CancellationDuringAWaitOrARequest) {
  {
    // The unexpected-response line shows that the answer was handled and the wait has begun.
    const Store store(in_turn({statusIs("weird")}));
    Poller p = poller();
    p.FastInterval = 1h;
    auto [ctx, cancel] = base::with_cancel(ctx_);
    std::thread stop([&, &cancel = cancel] {
      waitForLines(out_, 2);
      cancel();
    });
    auto got = p.Run(ctx, store.url(), kToken);
    stop.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "context canceled");
    EXPECT_EQ(store.requests().size(), 1U);
    EXPECT_EQ(linesOf(out_), (std::vector<std::string>{kWaiting, kUnexpected}));
  }
  out_.clear();
  {
    const Store store([](const ReceivedRequest&) { return held(); });
    Poller p = poller();
    auto [ctx, cancel] = base::with_cancel(ctx_);
    std::thread stop([&, &cancel = cancel] {
      store.wait_for_requests(1, 10s);
      cancel();
    });
    auto got = p.Run(ctx, store.url(), kToken);
    stop.join();
    ASSERT_FALSE(got);
    EXPECT_TRUE(is(got.error(), base::Canceled));
    EXPECT_EQ(store.requests().size(), 1U);
    // The cancelled request counts as a failure before the run ends at the next wait.
    EXPECT_EQ(linesOf(out_), (std::vector<std::string>{kWaiting, kCannotReach}));
  }
}

TEST_F(PollerTest, ARunCanBeRepeatedWithItsStateStartingAfresh) {
  const Store store(in_turn({html(), statusIs("expired"), html(), statusIs("expired")}));
  Poller p = poller();
  ASSERT_TRUE(p.Run(ctx_, store.url(), kToken));
  ASSERT_TRUE(p.Run(ctx_, store.url(), kToken));
  const std::vector<std::string> once = {kWaiting, kCannotReach, kExpired};
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(linesOf(out_), twice);
}

TEST(ClaimEscalationLine, TextsByKey) {
  const std::string long_error(250, 'e');
  const struct {
    std::string key, detail;
    base::Nanos lasted;
    std::string line;
  } cases[] = {
      {"err", "dial tcp: refused", 301499ms,
       "Still cannot reach the Vesk Appstore after 5m1s; last error: dial tcp: refused"},
      {"err", long_error, 300s,
       "Still cannot reach the Vesk Appstore after 5m0s; last error: " + long_error.substr(0, 200) +
           "..."},
      {"pending", "", 300500ms,
       "Still waiting for the token to be entered in the Appstore (it has been 5m1s)"},
      {"unexpected:a\"b", "status=\"a\\\"b\"", 3723s,
       R"(State "unexpected:a\"b" persisted for 1h2m3s (status="a\"b"))"},
      {"unexpected:x", long_error, 300s,
       "State \"unexpected:x\" persisted for 5m0s (" + long_error + ")"},
      {"unexpected:x", "", 300s, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(claimEscalationLine(c.key, c.detail, c.lasted), c.line);
}

}  // namespace
}  // namespace vesk::claim
