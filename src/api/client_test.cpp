/*
 * Runs the client against a fake snapd and checks what a caller or the server can see: results,
 * exact error texts, elapsed time, and the number of connections and requests. Apart from the test
 * of the defaults, each test registers its answers by method and target, then calls a client that
 * reaches the fake server's socket. The prefix of an error names the step that failed, "request
 * failed" while the headers are awaited and "decode response" or "read assertion body" once the
 * body is read, so the timing tests also show where a limit struck.
 */
#include "api/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "api/testing/fake_snapd.hpp"

namespace vesk::api {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

TEST(NewClient, DefaultsDialTheSnapdSocketWithTheLoopbackHostName) {
  // The test needs the dial to fail, since the message then shows both defaults at once, the
  // socket path and the base URL. With a socket at that path the call could succeed.
  if (std::filesystem::exists("/run/snapd.socket")) GTEST_SKIP() << "a snapd socket exists here";
  auto got = NewClient()->GetSystemInfo(base::Context::background());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "snapd: request failed: Get \"http://localhost/v2/system-info\": dial unix "
            "/run/snapd.socket: No such file or directory");
}

TEST(NewClient, OptionsApplyInOrderAndAGivenHttpClientIsUsedAsItIs) {
  testing::FakeSnapd snapd;
  snapd.on("GET", "/v2/system-info", testing::syncAnswer(R"({"version":"1"})"));
  auto http = unixSocketHTTPClient(snapd.socketPath(), 5s);
  // Of these options only the HTTP client and the base URL take effect. The given client already
  // dials the fake server under its own 5 s limit, so the nonexistent path and the 1 ns limit,
  // either of which would fail the request, are ignored, even the one listed after it.
  auto client = NewClient({WithSocketPath("/nonexistent"), WithHTTPClient(http),
                           WithBaseURL("http://snapd.example:99"), WithTimeout(1ns)});
  auto info = client->GetSystemInfo(base::Context::background());
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Version, "1");
  EXPECT_EQ(snapd.requests().at(0).header("Host"), "snapd.example:99");

  // Base URL and path are joined as they stand, so without a scheme the result is no usable URL
  // and the request fails while it is being built.
  auto bad = NewClient({WithHTTPClient(http), WithBaseURL("localhost")})
                 ->GetWarnings(base::Context::background());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(
      bad.error().message().starts_with("snapd: build request: parse \"localhost/v2/warnings\": "))
      << bad.error().message();
}

// A server that accepts and never answers: the client's limit, or a caller's earlier deadline,
// ends the request with the request-failed error.
TEST(Client, SilentServerEndsAtTheLimitOrTheCallersDeadline) {
  testing::FakeSnapd snapd;
  snapd.on("GET", "/v2/system-info", testing::neverAnswer());
  // A callerDeadline of 0 means that the caller sets none. In the second row 150 ms stands against
  // the client's 10 s, so the elapsed time shows which of the two ended the request.
  const struct {
    base::Nanos clientLimit;
    base::Nanos callerDeadline;
    std::string cause;
  } cases[] = {
      {200ms, 0ns, "no response headers within 200ms: Client.Timeout exceeded"},
      {10s, 150ms, "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    auto client = NewClient({WithSocketPath(snapd.socketPath()), WithTimeout(c.clientLimit)});
    const auto start = steady_clock::now();  // before the deadline is set
    auto [ctx, cancel] = c.callerDeadline > 0ns
                             ? base::with_timeout(base::Context::background(), c.callerDeadline)
                             : base::with_cancel(base::Context::background());
    auto got = client->GetSystemInfo(ctx);
    const auto elapsed = steady_clock::now() - start;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "snapd: request failed: Get \"http://localhost/v2/system-info\": " + c.cause);
    const auto expected = c.callerDeadline > 0ns ? c.callerDeadline : c.clientLimit;
    // The wait may fall 10 ms short or run 2 s over: the first row passes between 190 ms and 2.2
    // s.
    EXPECT_GE(elapsed, expected - 10ms);
    EXPECT_LT(elapsed, expected + 2s);
    if (c.callerDeadline > 0ns) {
      // Only the caller's own deadline is checked for this error value; the client's limit is
      // recognised by its text.
      EXPECT_TRUE(base::is(got.error(), base::DeadlineExceeded));
    }
  }
}

TEST(Client, SlowAnswersWithinTheLimitSucceed) {
  testing::FakeSnapd snapd;
  testing::FakeAnswer slow = testing::syncAnswer(R"([{"message":"m"}])");
  // The two delays add up to 200 ms, well under 5 s. Against the 150 ms limit further down neither
  // is too long alone; the request fails because one limit covers headers and body together, and
  // it runs out while the body is awaited.
  slow.delay = 100ms;
  slow.bodyDelay = 100ms;
  snapd.on("GET", "/v2/warnings", slow);
  auto client = NewClient({WithSocketPath(snapd.socketPath()), WithTimeout(5s)});
  auto got = client->GetWarnings(base::Context::background());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->at(0).Message, "m");

  // The same answer under a limit that ends while the body is awaited.
  auto hurried = NewClient({WithSocketPath(snapd.socketPath()), WithTimeout(150ms)});
  auto late = hurried->GetWarnings(base::Context::background());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(),
            "snapd: decode response: Get \"http://localhost/v2/warnings\": read body: body not "
            "complete within 150ms: Client.Timeout exceeded");
}

TEST(Client, CancellingTheCallerEndsARequestInFlight) {
  testing::FakeSnapd snapd;
  snapd.on("POST", "/v2/vesk/provisioning/registration-data", testing::neverAnswer());
  auto client = NewClient({WithSocketPath(snapd.socketPath())});
  auto [ctx, cancel] = base::with_cancel(base::Context::background());
  // The main thread reads this before it joins the canceller, so it has to be atomic.
  std::atomic<steady_clock::time_point> cancelled_at{};
  std::thread canceller([&, cancel = cancel] {
    // Waiting until the server has the request ensures that a request in flight is cancelled, not
    // one yet to start. If the wait fails, the assertion leaves only this lambda: nothing is
    // cancelled, and the request runs to the default limit of 60 s.
    ASSERT_TRUE(snapd.waitForRequests(1, 5s));
    // Stored before cancel(), so the time is already set when the cancelled call returns.
    cancelled_at = steady_clock::now();
    cancel();
  });
  auto got = client->ForgetRegistrationData(ctx);
  const auto latency = steady_clock::now() - cancelled_at.load();
  // Joined ahead of the first assertion of this thread: an assertion that returned with the thread
  // still joinable would end the whole program.
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(
      got.error().message(),
      "snapd: request failed: Post \"http://localhost/v2/vesk/provisioning/registration-data\": "
      "context canceled");
  EXPECT_TRUE(base::is(got.error(), base::Canceled));
  EXPECT_LT(latency, 1s);  // hang guard only; the measured latency is printed
  std::printf("cancel latency: %.3f ms\n",
              std::chrono::duration<double, std::milli>(latency).count());
}

TEST(Client, AnObservationUsesOneConnection) {
  testing::FakeSnapd snapd;
  snapd.on("GET", "/v2/system-info", testing::syncAnswer(R"({"version":"2"})"));
  snapd.on("GET", "/v2/debug?aspect=seeding", testing::syncAnswer(R"({"seeded":true})"));
  snapd.on("GET", "/v2/model/serial", testing::errorAnswer(404, "no serial assertion yet"));
  snapd.on("GET", "/v2/warnings", testing::syncAnswer("[]"));
  auto client = NewClient({WithSocketPath(snapd.socketPath())});
  const auto ctx = base::Context::background();
  // Four requests a round make 8 in all on a single connection, so the second round has to reuse
  // that of the first. The 404 counts as well: its body plays no part in the result, yet it must
  // not cost the connection.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(client->GetSystemInfo(ctx));
    ASSERT_TRUE(client->IsSeeded(ctx));
    ASSERT_FALSE(client->GetSerialAssertion(ctx));
    ASSERT_TRUE(client->GetWarnings(ctx));
  }
  EXPECT_EQ(snapd.connections(), 1);
  EXPECT_EQ(snapd.requests().size(), 8U);
}

// Answers that would take memory without end fail where their body is read, under the
// prefix of that step.
TEST(Client, AnswersPastTheBoundsFail) {
  testing::FakeSnapd snapd;
  const std::string past_cap((8U << 20U) + 1, ' ');
  // White space after a JSON value is allowed, so size is the only thing wrong with this answer.
  snapd.on("GET", "/v2/system-info", testing::syncAnswer("\"\"" + past_cap));
  snapd.on("GET", "/v2/model/serial", testing::textAnswer(200, "serial: 7\n" + past_cap));
  // 200,000 brackets are far below the 8 MiB cap, so this answer is read whole and fails on its
  // depth instead.
  snapd.on("GET", "/v2/warnings",
           testing::syncAnswer(std::string(100'000, '[') + std::string(100'000, ']')));
  auto client = NewClient({WithSocketPath(snapd.socketPath())});
  const auto ctx = base::Context::background();
  EXPECT_EQ(client->GetSystemInfo(ctx).error().message(),
            "snapd: decode response: Get \"http://localhost/v2/system-info\": read body: answer "
            "larger than 8 MiB");
  EXPECT_EQ(client->GetSerialAssertion(ctx).error().message(),
            "snapd: read assertion body: Get \"http://localhost/v2/model/serial\": read body: "
            "answer larger than 8 MiB");
  EXPECT_EQ(client->GetWarnings(ctx).error().message(),
            "snapd: decode response: JSON nested deeper than 512 levels");
}

TEST(Client, ManyThreadsShareOneClient) {
  testing::FakeSnapd snapd;
  snapd.on("GET", "/v2/system-info", testing::syncAnswer(R"({"version":"2"})"));
  snapd.on("GET", "/v2/changes",
           testing::syncAnswer(R"([{"id":"1","spawn-time":"2025-01-02T03:04:05Z"}])"));
  snapd.on("GET", "/v2/model/serial", testing::textAnswer(200, "serial: 7\n"));
  snapd.on("POST", "/v2/vesk/provisioning/registration-data", testing::syncAnswer("null"));
  const std::shared_ptr<const Client> client = NewClient({WithSocketPath(snapd.socketPath())});
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The loop changes t while the threads run, so each takes a copy; the rest is shared by
    // reference and outlives the joins.
    threads.emplace_back([&, t] {
      const auto ctx = base::Context::background();
      for (int i = 0; i < 20; ++i) {
        // In 20 rounds a thread takes each case 5 times. Thread 0 starts with case 0 and thread 1
        // with case 1, so different operations overlap.
        switch ((t + i) % 4) {
          case 0:
            // These are two requests: the second is sent only if the first succeeded, and the pair
            // adds at most 1.
            ok += client->GetSystemInfo(ctx) && client->GetSystemInfo(ctx)->Version == "2";
            break;
          case 1:
            ok += client->GetChanges(ctx, "ready") && client->GetChanges(ctx, "ready")->size() == 1;
            break;
          case 2:
            ok +=
                client->GetSerialAssertion(ctx) && client->GetSerialAssertion(ctx)->Serial() == "7";
            break;
          default:
            ok += client->ForgetRegistrationData(ctx).has_value();
            break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads of 20 rounds reach 160 only if no round failed.
  EXPECT_EQ(ok.load(), 160);
  // Each of the 40 POSTs opens a connection of its own; the GETs reuse theirs.
  EXPECT_LE(snapd.connections(), 16 + 40);
}

}  // namespace
}  // namespace vesk::api
