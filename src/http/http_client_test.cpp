/*
 * Runs the HTTP client against small peers inside the test process and checks what came back, what
 * arrived at the peer, and how long it took. A test hands HttpPeer a handler that turns a received
 * request into an answer, points a client at the peer's socket path or port, and calls send() and
 * then, where the body matters, read_body(). The peer's records of requests and connections show
 * what the client really did, such as reusing a connection, sending again or contacting nobody.
 * Handlers hold references to locals, so those locals are declared before the peer or filled in
 * before the first request.
 */
#include "http/http_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/testing/environment.hpp"
#include "http/testing/http_peer.hpp"
#include "http/testing/tls_front.hpp"

namespace vesk::http {

using base::Canceled;
using base::Context;
using base::DeadlineExceeded;
using base::Error;
using base::is;
using base::Nanos;
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

using testing::AfterAnswer;
using testing::hang_up;
using testing::http_answer;
using testing::HttpPeer;
using testing::raw_answer;
using testing::ReceivedRequest;
using testing::silence;
// Passed as the second argument when a test needs a port. A peer made without it is reached
// through socket_path().
constexpr auto kTCP = HttpPeer::Transport::tcp_loopback;

// A peer that answers every request with 200 and the request target as the body.
HttpPeer::Handler echo_target() {
  // Echoing the target shows how the request was addressed: a direct request gives "/v2/x", while
  // one sent through a proxy gives the whole URL.
  return [](const ReceivedRequest& r) { return http_answer(200, r.target); };
}

// The limit covers the whole exchange, so tests that wait on a stalled peer pass their own: a
// short one to see it strike, or 60s to keep it out of the way of a cancellation.
HttpClient unix_client(const HttpPeer& peer, Nanos timeout = 5s) {
  return HttpClient(HttpOptions{.unix_socket_path = peer.socket_path(), .timeout = timeout});
}

TEST(HttpClient, UnixSocketIgnoresTheUrlsHostAndSendsItAsHost) {
  const HttpPeer peer(echo_target());
  const HttpClient client = unix_client(peer);
  for (const std::string url :
       {"http://localhost/v2/system-info?x=1", "http://other.example:8080/v2/a"}) {
    // The second URL names a host and port that nothing here serves. It succeeds because the
    // socket path decides where to connect, and the URL supplies just the target and the Host
    // header.
    auto response = client.send(Context::background(), {.method = "GET", .url = url});
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status(), 200);
    const std::string target = url.substr(url.find("/v2"));
    // The odd spelling is deliberate input: header names are looked up without regard to case.
    EXPECT_EQ(response->header("CONTENT-length"), std::to_string(target.size()));
    auto body = response->read_body();
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, target);
    // The body is handed out once. A second read succeeds with an empty string and is not an
    // error.
    EXPECT_EQ(*response->read_body(), "");
  }
  const auto arrived = peer.requests();
  ASSERT_EQ(arrived.size(), 2U);
  // The line breaks on both sides pin the whole header line, so a longer host or an added port
  // would not match.
  EXPECT_TRUE(arrived[0].head_contains("\r\nHost: localhost\r\n"));
  EXPECT_TRUE(arrived[1].head_contains("\r\nHost: other.example:8080\r\n"));
}

TEST(HttpClient, BodiesGoWithContentLengthAndWithoutExpectOrFormType) {
  const HttpPeer peer([](const ReceivedRequest&) { return http_answer(200); });
  const HttpClient client = unix_client(peer);
  // 2097155 bytes, large enough that libcurl would by default send Expect: 100-continue and wait
  // for an interim answer before the body.
  const std::string big(2 * 1024 * 1024 + 3, 'x');  // past libcurl's Expect threshold
  for (const std::string& body : {std::string(R"({"action":"forget"})"), big}) {
    auto response = client.send(Context::background(),
                                {.method = "POST", .url = "http://localhost/p", .body = body});
    ASSERT_TRUE(response) << response.error().message();
  }
  const HttpRequest typed{.method = "PUT",
                          .url = "http://localhost/p",
                          .headers = {{"Content-Type", "application/json"}},
                          .body = "{}"};
  // The answer is dropped unread at the end of this statement; for this test it is enough that the
  // headers came back.
  ASSERT_TRUE(client.send(Context::background(), typed));

  // The records are in sending order, because each send() returned with its answer before the next
  // one started.
  const auto arrived = peer.requests();
  ASSERT_EQ(arrived.size(), 3U);
  EXPECT_EQ(arrived[0].body, R"({"action":"forget"})");
  // {"action":"forget"} is 19 bytes long.
  EXPECT_TRUE(arrived[0].head_contains("Content-Length: 19\r\n"));
  EXPECT_EQ(arrived[1].body.size(), big.size());
  EXPECT_TRUE(arrived[2].head_contains("PUT /p HTTP/1.1\r\n"));
  EXPECT_TRUE(arrived[2].head_contains("Content-Type: application/json\r\n"));
  // The first two requests set no Content-Type, which is where libcurl would add its form type to
  // a POST. The third sets its own, which must be the one that goes out.
  for (const auto& a : arrived) {
    EXPECT_FALSE(a.head_contains("chunked")) << a.head;
    EXPECT_FALSE(a.head_contains("Expect")) << a.head;
    EXPECT_FALSE(a.head_contains("x-www-form-urlencoded")) << a.head;
  }
}

// The headers arrive, the body never completes: send() succeeds, read_body() fails at the limit.
TEST(HttpClient, ReturnsAtTheHeadersAndTheBodyFailsOnItsOwn) {
  // The headers promise 100 bytes and 11 follow. The connection has to be held open: if the peer
  // closed it, the read would fail for the missing bytes and not at the time limit.
  const HttpPeer peer([](const ReceivedRequest&) {
    return raw_answer("HTTP/1.1 500 X\r\nContent-Length: 100\r\n\r\n{\"partial\":",
                      AfterAnswer::hold);
  });
  const HttpClient client = unix_client(peer, 300ms);
  // Taken before send(), since the 300ms run from the start of the request and not from the start
  // of the body read.
  const auto start = steady_clock::now();
  auto response =
      client.send(Context::background(), {.method = "GET", .url = "http://localhost/s"});
  ASSERT_TRUE(response) << response.error().message();  // waiting for the body would fail
  EXPECT_EQ(response->status(), 500);

  auto body = response->read_body();
  const auto elapsed = steady_clock::now() - start;
  ASSERT_FALSE(body);
  EXPECT_TRUE(is(body.error(), kClientTimeout));
  EXPECT_EQ(body.error().message(),
            "Get \"http://localhost/s\": read body: body not complete within 300ms: Client.Timeout "
            "exceeded");
  // The lower bound shows that the read really waited for the limit, with 10ms of slack for
  // timing. The upper bound only catches a hang.
  EXPECT_GE(elapsed, 290ms);
  EXPECT_LT(elapsed, 3s);
}

// The answer is the final one: interim 1xx answers and their headers are passed over, the
// status is the one libcurl reads from the status line, and a status line is never a header.
TEST(HttpClient, TakesTheStatusAndHeadersOfTheFinalAnswer) {
  // Each row is the exact bytes of an answer and what must be read from them. The reason "Note:
  // fine" holds a colon, so code that takes any line with a colon for a header would report one
  // too many. "2000" must fail and not be cut down to 200.
  const struct {
    std::string raw;
    int status;  // 0: the request fails
    HttpHeaders headers;
  } cases[] = {
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nX-Final: 1\r\nContent-Length: "
       "0\r\n\r\n",
       201,
       {{"X-Final", "1"}, {"Content-Length", "0"}}},
      {"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       200,
       {{"Content-Length", "0"}}},
      {"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n", 404, {{"Content-Length", "0"}}},
      {"HTTP/1.1 204\r\n\r\n", 204, {}},
      {"HTTP/1.1 200 Note: fine\r\nContent-Length: 0\r\n\r\n", 200, {{"Content-Length", "0"}}},
      // Forms that libcurl reads leniently.
      {"HTTP/1.1  200 OK\r\nContent-Length: 0\r\n\r\n", 200, {{"Content-Length", "0"}}},
      {"http/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200, {{"Content-Length", "0"}}},
      // A redirect without a place to go is the answer, even when redirects are followed.
      {"HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n", 302, {{"Content-Length", "0"}}},
      {"HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 0, {}},
      {"HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n", 0, {}},
      {"HTTP/1.1 100 Continue\r\n\r\n", 0, {}},
      {"no status line\r\n\r\n", 0, {}},
  };
  for (const auto& c : cases) {
    // A new peer and client per row keep a connection left in an odd state by one answer from
    // affecting the next. The handler refers to the row, which outlives the peer.
    const HttpPeer peer([&c](const ReceivedRequest&) { return raw_answer(c.raw); });
    // Redirects are followed here for the sake of the 302 row without a Location, which must come
    // back as the answer even so.
    const HttpClient client(HttpOptions{.unix_socket_path = peer.socket_path(),
                                        .timeout = 5s,
                                        .follow_redirects = FollowRedirects::yes});
    auto response =
        client.send(Context::background(), {.method = "GET", .url = "http://localhost/p"});
    if (c.status == 0) {
      ASSERT_FALSE(response) << c.raw;
      // Only the label in front is checked, as the reason after it differs from row to row.
      EXPECT_TRUE(response.error().message().starts_with("Get \"http://localhost/p\": "));
      continue;
    }
    ASSERT_TRUE(response) << c.raw << ": " << response.error().message();
    EXPECT_EQ(response->status(), c.status) << c.raw;
    // The whole set is compared, so a header that leaks in from an interim answer, such as Link
    // from the 103, makes the row fail.
    EXPECT_EQ(response->headers(), c.headers) << c.raw;
  }
}

// Every way a request ends before the headers, with the time it may take.
TEST(HttpClient, FailuresBeforeTheHeaders) {
  // Shared by several of the blocks below, so its list of requests grows from block to block.
  const HttpPeer silent([](const ReceivedRequest&) { return silence(); });
  const HttpRequest get{.method = "GET", .url = "http://localhost/v2/system-info"};

  // Sends the same GET and returns its error with the time it took. EXPECT_FALSE does not leave
  // the function, so an unexpected success still needs something to return: an empty Error, which
  // then fails the caller's checks.
  const auto timed = [&](const HttpClient& client, const Context& ctx) {
    const auto start = steady_clock::now();
    auto response = client.send(ctx, get);
    EXPECT_FALSE(response);
    return std::pair{response ? Error("") : response.error(), steady_clock::now() - start};
  };

  {  // the client's limit
    auto [err, elapsed] = timed(unix_client(silent, 200ms), Context::background());
    EXPECT_TRUE(is(err, kClientTimeout));
    EXPECT_EQ(err.message(),
              "Get \"http://localhost/v2/system-info\": no response headers within 200ms: "
              "Client.Timeout exceeded");
    EXPECT_GE(elapsed, 190ms);
    EXPECT_LT(elapsed, 3s);
  }
  {  // the caller's shorter deadline
    // The client's 10s are far beyond the context's 150ms, so the context ends the request. The
    // error must then be DeadlineExceeded, without the "Client.Timeout" text that marks the
    // client's own limit.
    const HttpClient client = unix_client(silent, 10s);
    const auto set_at = steady_clock::now();
    auto [ctx, cancel] = with_timeout(Context::background(), 150ms);
    auto [err, elapsed] = timed(client, ctx);
    EXPECT_TRUE(is(err, DeadlineExceeded));
    EXPECT_EQ(err.message(), "Get \"http://localhost/v2/system-info\": context deadline exceeded");
    // Measured from before the context was made. The deadline counts from with_timeout, a little
    // before timed() starts its clock, so elapsed itself could come out just under 150ms.
    EXPECT_GE(steady_clock::now() - set_at, 150ms);
    EXPECT_LT(elapsed, 3s);
  }
  {  // a context that has already ended
    auto [ctx, cancel] = with_cancel(Context::background());
    cancel();
    // Earlier blocks have already reached this peer, so the check compares with the count so far
    // and not with zero.
    const auto before = silent.requests().size();
    auto [err, elapsed] = timed(unix_client(silent), ctx);
    EXPECT_TRUE(is(err, Canceled));
    EXPECT_EQ(err.message(), "Get \"http://localhost/v2/system-info\": context canceled");
    // Gives a request sent by mistake time to reach the peer; without the pause the count could be
    // read too early and miss it.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(silent.requests().size(), before);  // nothing was sent
  }
  {  // no socket
    // Nothing listens at this path, so the connection itself fails, and the error must name the
    // socket and the system's reason.
    const HttpClient client(
        HttpOptions{.unix_socket_path = "/nonexistent/snapd.socket", .timeout = 1s});
    auto [err, elapsed] = timed(client, Context::background());
    EXPECT_EQ(err.message(),
              "Get \"http://localhost/v2/system-info\": dial unix "
              "/nonexistent/snapd.socket: No such file or directory");
  }
  {  // closed without an answer
    const HttpPeer closing([](const ReceivedRequest&) { return hang_up(); });
    auto [err, elapsed] = timed(unix_client(closing), Context::background());
    EXPECT_EQ(err.message(), "Get \"http://localhost/v2/system-info\": Empty reply from server");
  }
}

TEST(HttpClient, CancellationEndsARequestInFlightAtOnce) {
  const HttpPeer silent([](const ReceivedRequest&) { return silence(); });
  // With a limit of 60s, a send() that returns soon can only have been ended by the cancellation.
  const HttpClient client = unix_client(silent, 60s);
  auto [ctx, cancel] = with_cancel(Context::background());
  // Written by the cancelling thread and read by this one, hence atomic.
  std::atomic<steady_clock::time_point> cancelled_at{};
  // Waits until the request has reached the peer, and 50ms more, so that the cancellation meets a
  // send() that is waiting for headers and not one still connecting. The time is stored before
  // cancel(), so it is in place when send() returns because of it.
  std::thread canceller([&, cancel = cancel] {
    EXPECT_TRUE(silent.wait_for_requests(1, 10s));
    std::this_thread::sleep_for(50ms);
    cancelled_at = steady_clock::now();
    cancel();
  });
  auto response = client.send(ctx, {.method = "GET", .url = "http://localhost/x"});
  const auto latency = steady_clock::now() - cancelled_at.load();
  // Joined before the ASSERT below, which returns from the test when it fails; destroying a thread
  // that is still joinable would end the whole program.
  canceller.join();
  ASSERT_FALSE(response);
  EXPECT_TRUE(is(response.error(), Canceled));
  EXPECT_LT(latency, 1s);  // hang guard; the latency itself is printed for the record
  std::printf("cancel latency: %.3f ms\n",
              std::chrono::duration<double, std::milli>(latency).count());
}

TEST(HttpClient, CancellationEndsABodyRead) {
  // Five of ten promised bytes arrive and the connection stays open, so the body read blocks until
  // something ends it.
  const HttpPeer stalling([](const ReceivedRequest&) {
    return raw_answer("HTTP/1.1 200 X\r\nContent-Length: 10\r\n\r\n12345", AfterAnswer::hold);
  });
  // The context given to send() also governs the later read_body(). The client here is a
  // temporary, gone before the body is read, so the response must work without it.
  auto [ctx, cancel] = with_cancel(Context::background());
  auto response =
      unix_client(stalling, 60s).send(ctx, {.method = "GET", .url = "http://localhost/x"});
  ASSERT_TRUE(response);
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto body = response->read_body();
  canceller.join();
  ASSERT_FALSE(body);
  // The "read body" part tells this failure from a cancellation before the headers, which has the
  // same label and reason without it.
  EXPECT_EQ(body.error().message(), "Get \"http://localhost/x\": read body: context canceled");
}

TEST(HttpClient, ReusesOneConnectionAndReplacesAnAbandonedOne) {
  const HttpPeer peer([](const ReceivedRequest& r) {
    if (r.method == "GET" && r.target == "/stall") {
      return raw_answer("HTTP/1.1 200 X\r\nContent-Length: 10\r\n\r\n12345", AfterAnswer::hold);
    }
    return http_answer(404, "{\"type\":\"error\"}");
  });
  const HttpClient client = unix_client(peer);
  // Each response goes out of scope unread at the end of its turn, before the next request is
  // sent, so one connection can serve all four.
  for (const char* path : {"/a", "/b", "/c", "/d"}) {
    auto response = client.send(Context::background(),
                                {.method = "GET", .url = std::string("http://localhost") + path});
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status(),
              404);  // dropped unread: a body already in does not cost the connection
  }
  EXPECT_EQ(peer.connections(), 1);
  {
    auto stalled =
        client.send(Context::background(), {.method = "GET", .url = "http://localhost/stall"});
    // The closing brace below drops this response with five bytes still owed. Its connection
    // cannot carry another request, because the rest of the old body would come before the new
    // answer.
    ASSERT_TRUE(stalled);
  }
  auto after = client.send(Context::background(), {.method = "GET", .url = "http://localhost/e"});
  ASSERT_TRUE(after);
  // One connection for the four short answers and the stalled one, and a second for the request
  // after it.
  EXPECT_EQ(peer.connections(), 2);
}

TEST(HttpClient, ManyThreadsShareOneClient) {
  const HttpPeer peer(echo_target());
  const HttpClient client = unix_client(peer);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value, because the loop changes it while the threads run. Each request has
    // a path of its own, such as "/t3/17", so an answer delivered to the wrong thread is not
    // counted.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto response =
            client.send(Context::background(), {.method = "GET", .url = "http://localhost" + path});
        if (response && response->read_body() == path) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads with 25 requests each.
  EXPECT_EQ(ok.load(), 200);
  // At most 8 requests are in flight at once; the bound allows twice that for timing, while a
  // connection per request would give 200.
  EXPECT_LE(peer.connections(), 16);  // connections are reused, not one per request
}

// Tolerates whatever proxy settings the environment of the test run has.
class ProxyEnvironment : public ::testing::Test {
 protected:
  // As a member of the fixture it is set up before a test body sets its own proxy variable, and
  // torn down after the body has finished.
  base::testing::ProxyFreeEnvironment environment_;
};

TEST_F(ProxyEnvironment, TcpUsesTheEnvironmentsProxyAndTheUnixSocketNone) {
  const HttpPeer proxy(echo_target(), kTCP);
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no thread that runs yet reads the environment
  ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);

  const HttpClient tcp(HttpOptions{.timeout = 5s});
  // Names under .invalid are reserved and never resolve, so an answer can only have come through
  // the proxy.
  auto via_proxy =
      tcp.send(Context::background(), {.method = "GET", .url = "http://store.invalid/probe"});
  ASSERT_TRUE(via_proxy) << via_proxy.error().message();
  // A proxy is sent the absolute URL as the target of a plain http request, which the echo makes
  // visible.
  EXPECT_EQ(*via_proxy->read_body(), "http://store.invalid/probe");

  // http_proxy is still set at this point, so the direct answer shows that a unix socket client
  // disregards it.
  const HttpPeer local(echo_target());
  auto direct = unix_client(local).send(Context::background(),
                                        {.method = "GET", .url = "http://localhost/v2/x"});
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(*direct->read_body(), "/v2/x");
  // Still the one request from the first client.
  EXPECT_EQ(proxy.requests().size(), 1U);
}

// A proxy's answer to CONNECT opens the tunnel; it is not the answer of the server behind it.
TEST_F(ProxyEnvironment, AProxysAnswerToConnectIsNotTheAnswer) {
  const HttpPeer proxy(
      [](const ReceivedRequest&) {
        // A 200 to CONNECT with a header of its own. If it were taken for the answer, send() would
        // succeed with status 200.
        return raw_answer("HTTP/1.1 200 Connection established\r\nX-Proxy: 1\r\n\r\n");
      },
      kTCP);
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no thread that runs yet reads the environment
  ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);

  const HttpClient client(HttpOptions{.timeout = 5s});
  auto response =
      client.send(Context::background(), {.method = "GET", .url = "https://store.invalid/probe"});
  // The tunnel closes before the server behind it could answer.
  ASSERT_FALSE(response) << response->status();
  EXPECT_TRUE(response.error().message().starts_with("Get \"https://store.invalid/probe\": "));
  ASSERT_EQ(proxy.requests().size(), 1U);
  // The recorded request is the one that opens the tunnel; the GET itself is never sent to the
  // proxy in clear.
  EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
}

TEST(HttpClient, TcpFollowsRedirectsWhenAskedAndAnswersHead) {
  // The handler refers to the peer it belongs to, since the redirect needs a port known only once
  // the peer exists. That works because it runs when a request comes in, after construction.
  const HttpPeer peer(
      [&peer](const ReceivedRequest& r) {
        if (r.target == "/old") return http_answer(302, "moved", {{"Location", peer.url("/new")}});
        // The status shows which method arrived after the redirect: 204 for HEAD, 200 for GET.
        return http_answer(r.method == "HEAD" ? 204 : 200, r.method == "HEAD" ? "" : "here");
      },
      kTCP);
  const std::string old_url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/old";

  const HttpClient plain(HttpOptions{.timeout = 5s});
  auto not_followed = plain.send(Context::background(), {.method = "GET", .url = old_url});
  ASSERT_TRUE(not_followed);
  // Without the option redirects are not followed, and the 302 is returned as a normal answer.
  EXPECT_EQ(not_followed->status(), 302);

  const HttpClient following(HttpOptions{.timeout = 5s, .follow_redirects = FollowRedirects::yes});
  auto followed = following.send(Context::background(), {.method = "GET", .url = old_url});
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_EQ(followed->status(), 200);
  EXPECT_EQ(*followed->read_body(), "here");

  auto head = following.send(Context::background(), {.method = "HEAD", .url = old_url});
  ASSERT_TRUE(head) << head.error().message();
  // A 200 here would mean that following the redirect had turned the HEAD into a GET.
  EXPECT_EQ(head->status(), 204);
}

// Answers that would take unbounded memory end at the client's cap, in whichever phase the
// cap is passed, and no more of them is taken in than the cap.
TEST(HttpClient, BodiesEndAtTheCap) {
  constexpr std::size_t cap = std::size_t{64} * 1024;
  const std::string filler(std::size_t{16} * 1024, 'x');
  const HttpPeer peer([&filler](const ReceivedRequest& r) {
    if (r.target == "/endless") {
      testing::HttpAnswer endless =
          raw_answer("HTTP/1.1 200 X\r\nTransfer-Encoding: chunked\r\n\r\n");
      // Chunk sizes are hexadecimal: 4000 is 16384, the length of filler, and the two must change
      // together. Four chunks fill the 64 KiB cap exactly and the fifth passes it.
      endless.repeat = "4000\r\n" + filler + "\r\n";
      return endless;
    }
    if (r.target == "/declared") {  // 1 GiB announced; only the start is ever sent
      // The 16 KiB sent stay below the cap, so the expected error has to come from the announced
      // length.
      return raw_answer("HTTP/1.1 200 X\r\nContent-Length: 1073741824\r\n\r\n" + filler);
    }
    if (r.target == "/at-cap") return http_answer(200, std::string(cap, 'y'));
    // One byte past the cap; with "/at-cap" above it fixes the boundary: 65536 bytes pass, 65537
    // fail.
    return http_answer(200, std::string(cap + 1, 'z'));
  });
  const HttpClient client(
      HttpOptions{.unix_socket_path = peer.socket_path(), .timeout = 10s, .max_body_bytes = cap});
  const struct {
    std::string path;
    std::string error;  // empty: the whole body arrives
  } cases[] = {
      {"/endless", "Get \"http://localhost/endless\": read body: answer larger than 64 KiB"},
      {"/declared", "Get \"http://localhost/declared\": read body: answer larger than 64 KiB"},
      {"/past-cap", "Get \"http://localhost/past-cap\": read body: answer larger than 64 KiB"},
      {"/at-cap", ""},
  };
  for (const auto& c : cases) {
    auto response =
        client.send(Context::background(), {.method = "GET", .url = "http://localhost" + c.path});
    // Passing the cap never fails send(), even when the headers already announce too much. The
    // error is kept for read_body().
    ASSERT_TRUE(response) << c.path << ": " << response.error().message();
    auto body = response->read_body();
    if (c.error.empty()) {
      ASSERT_TRUE(body) << c.path << ": " << body.error().message();
      EXPECT_EQ(body->size(), cap);
    } else {
      ASSERT_FALSE(body) << c.path;
      EXPECT_EQ(body.error().message(), c.error);
    }
  }

  // A HEAD answer has no body, so a cap of 0 must not make it fail, whatever length its headers
  // give.
  const HttpClient no_body(
      HttpOptions{.unix_socket_path = peer.socket_path(), .timeout = 10s, .max_body_bytes = 0});
  auto head = no_body.send(Context::background(), {.method = "HEAD", .url = "http://localhost/h"});
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->status(), 200);
}

// A redirect to a scheme other than http(s) fails without a connection to where it points.
TEST(HttpClient, RedirectsOnlyToHttpAndHttps) {
  // A real listener on the port the redirects name, so that a client that did follow one would
  // show up as a connection.
  const HttpPeer elsewhere([](const ReceivedRequest&) { return hang_up(); }, kTCP);
  const std::string port = std::to_string(elsewhere.port());
  const HttpPeer peer(
      [&port](const ReceivedRequest& r) {
        const std::string scheme = r.target.substr(std::string_view("/to/").size());
        const std::string target =
            scheme == "file" ? "file:///etc/hostname" : scheme + "://127.0.0.1:" + port + "/answer";
        return http_answer(302, "", {{"Location", target}});
      },
      kTCP);
  const HttpClient following(HttpOptions{.timeout = 2s, .follow_redirects = FollowRedirects::yes});
  for (const char* scheme : {"ftp", "ftps", "file", "gopher", "dict", "telnet"}) {
    const std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/to/" + scheme;
    auto response = following.send(Context::background(), {.method = "POST", .url = url});
    ASSERT_FALSE(response) << scheme;
    EXPECT_TRUE(response.error().message().starts_with("Post \"" + url + "\": "))
        << response.error().message();
    // The redirect must be refused outright; an attempt that hung until the 2s limit would also
    // fail, but for the wrong reason.
    EXPECT_FALSE(is(response.error(), kClientTimeout)) << scheme;
  }
  EXPECT_EQ(elsewhere.connections(), 0);
}

// What a peer reached over verified TLS asks is never sent, or believed, in clear: from https a
// redirect is followed only to https, whatever its status (307 and 308 would send the body
// again, 301 to 303 a GET), and the refusal is a failure, never the answer. From http, both
// schemes are still followed.
TEST(HttpClient, RedirectsFromHttpsOnlyToHttps) {
  const HttpPeer plain(
      [](const ReceivedRequest&) { return http_answer(200, R"({"status":"claimed"})"); }, kTCP);
  // The front needs the origin's port and the origin's redirects need the front's address. The
  // handler therefore reads this string by reference when a request comes in, by which time it is
  // filled.
  std::string secure_base;  // set before the first request
  const HttpPeer origin(
      [&](const ReceivedRequest& r) {
        // Has to come before the number is parsed, since std::stoi would throw on "final". The
        // answer repeats method and body, to show what the last hop was sent.
        if (r.path == "/final") return http_answer(200, "secure:" + r.method + ":" + r.body);
        // The last path segment picks the redirect status: "/to-http/307" gives 307.
        const int code = std::stoi(r.path.substr(r.path.rfind('/') + 1));
        const std::string code_text = std::to_string(code);
        // "/to-http/" leads to the plain peer, "/via-https/302" to "/to-http/302" behind TLS for a
        // second hop, and other paths to "/final" behind TLS.
        const std::string to = r.path.starts_with("/to-http/") ? plain.url("/claim")
                               : r.path.starts_with("/via-https/")
                                   ? secure_base + "/to-http/" + code_text
                                   : secure_base + "/final";
        return http_answer(code, "", {{"Location", to}});
      },
      kTCP);
  // Puts TLS in front of the origin, so the same handler answers under both schemes. Whether a
  // redirect starts from https depends on whether the test takes its URL from front or from
  // origin.
  const testing::TlsFront front(origin.port());
  secure_base = front.url("");
  // The client needs the front's CA file, because its certificate is verified and a failed
  // handshake would hide what is tested here.
  const HttpClient client(HttpOptions{
      .timeout = 5s, .follow_redirects = FollowRedirects::yes, .ca_file = front.ca_file()});
  const auto post = [&](const std::string& url) {
    return client.send(Context::background(), {.method = "POST", .url = url, .body = "token"});
  };

  // A failing ASSERT leaves just this lambda, so the loops that call it go on to the next status.
  const auto expect_refused = [&](const std::string& url) {
    auto response = post(url);
    ASSERT_FALSE(response) << url << ": followed to " << response->status();
    // The label keeps the URL first asked for, even when the refusal happens at a later hop.
    EXPECT_EQ(response.error().message(),
              "Post \"" + url + "\": refused a redirect from https to a URL that is not https");
  };

  for (const int code : {301, 302, 303, 307, 308}) {
    expect_refused(front.url("/to-http/" + std::to_string(code)));
  }
  EXPECT_EQ(plain.connections(), 0);

  // https to https: followed, the body sent again with 307.
  auto secure = post(front.url("/to-https/307"));
  ASSERT_TRUE(secure) << secure.error().message();
  // A 307 keeps method and body, so the POST arrives again with its token.
  EXPECT_EQ(*secure->read_body(), "secure:POST:token");
  // http to https and to http: followed.
  auto upgraded = post(origin.url("/to-https/302"));
  ASSERT_TRUE(upgraded) << upgraded.error().message();
  // After a 302 libcurl turns the POST into a GET without a body, so nothing follows the last
  // colon.
  EXPECT_EQ(*upgraded->read_body(), "secure:GET:");
  auto kept = post(origin.url("/to-http/307"));
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(*kept->read_body(), R"({"status":"claimed"})");
  // Proves that the plain peer can be reached and counted, which gives the zero above its meaning.
  EXPECT_EQ(plain.connections(), 1);
  // http to https, then back to http: refused at the second hop, whatever the first was.
  for (const int code : {302, 307})
    expect_refused(origin.url("/via-https/" + std::to_string(code)));
  // Unchanged from before the loop: the refused second hop did not even connect.
  EXPECT_EQ(plain.connections(), 1);
}

// The peer closes each kept-alive connection when its second request arrives, as a server
// whose idle time-out strikes just then would. libcurl sends a GET once more on a new
// connection; a POST never rides the old connection, so it arrives exactly once.
TEST(HttpClient, OnlyIdempotentRequestsAreSentAgainAfterAStaleConnection) {
  const HttpPeer peer([](const ReceivedRequest& r) {
    // on_connection counts the requests on one connection from 1, so a connection answers its
    // first and is closed on its second.
    if (r.on_connection > 1) return hang_up();
    return http_answer(200, r.method == "GET" ? "got" : "posted");
  });
  const HttpClient client = unix_client(peer);
  // Returns the body or, on failure, the error text, so one string comparison covers both and a
  // mismatch prints the cause.
  const auto send = [&](const std::string& method) {
    auto response = client.send(
        Context::background(),
        {.method = method,
         .url = "http://localhost/r",
         .body = method == "GET" ? std::nullopt : std::optional<std::string>("{\"a\":1}")});
    if (!response) return response.error().message();
    auto body = response->read_body();
    return body ? *body : body.error().message();
  };
  EXPECT_EQ(send("GET"), "got");
  EXPECT_EQ(send("GET"), "got");  // sent again on a new connection
  // The resent GET left an open connection that has served one request. A POST sent over it would
  // be its second and would be hung up on, so "posted" shows that a new one was used.
  EXPECT_EQ(send("POST"), "posted");
  EXPECT_EQ(send("PUT"), "posted");
  const auto arrived = peer.requests();
  const auto count = [&](std::string_view method) {
    return std::ranges::count_if(arrived,
                                 [&](const ReceivedRequest& r) { return r.method == method; });
  };
  // The first GET, the second one that met the closing connection, and its repeat. The peer
  // records a request even when it hangs up on it.
  EXPECT_EQ(count("GET"), 3);
  EXPECT_EQ(count("POST"), 1);
  EXPECT_EQ(count("PUT"), 1);
}

// A POST whose own connection is closed unanswered fails; it is not sent again.
TEST(HttpClient, APostWhoseConnectionClosesFailsOnce) {
  // Hangs up on the very first request, so the connection that fails is a new one and not a stale
  // one from the pool.
  const HttpPeer peer([](const ReceivedRequest&) { return hang_up(); });
  const HttpClient client = unix_client(peer);
  auto response = client.send(Context::background(),
                              {.method = "POST", .url = "http://localhost/p", .body = "{}"});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "Post \"http://localhost/p\": Empty reply from server");
  // The count is what matters: the server may have acted on the POST before closing, so a repeat
  // could carry it out twice.
  EXPECT_EQ(peer.requests().size(), 1U);
}

TEST(HttpClient, RejectsRequestsThatCannotBeSent) {
  // In the last row the value holds a line break, which would end the header and start another
  // one, so the request is rejected as a whole.
  const struct {
    HttpRequest request;
    std::string error;
  } cases[] = {
      {{.method = "GET", .url = "http://localhost/v2/changes/4 2"},
       "parse \"http://localhost/v2/changes/4 2\": invalid character in URL"},
      {{.method = "GET", .url = "http://localhost/a\nb"},
       "parse \"http://localhost/a\\x0ab\": invalid character in URL"},
      {{.method = "GET", .url = "localhost/v2"}, "parse \"localhost/v2\": "},
      {{.method = "GET", .url = "ftp://localhost/v2"},
       "parse \"ftp://localhost/v2\": unsupported scheme \"ftp\""},
      {{.method = "G T", .url = "http://localhost/"}, "invalid method \"G T\""},
      {{.method = "GET", .url = "http://localhost/", .headers = {{"X", "a\r\nInjected: 1"}}},
       "invalid header field value for \"X\""},
  };
  for (const auto& c : cases) {
    // Called directly, without a peer, since these checks need no connection.
    auto valid = validate_request(c.request);
    ASSERT_FALSE(valid) << c.request.url;
    // Compared as a prefix, because the row for "localhost/v2" leaves the reason after the label
    // open.
    EXPECT_TRUE(valid.error().message().starts_with(c.error)) << valid.error().message();
  }
  // Controls and DEL escaped, other bytes as they are.
  EXPECT_EQ(request_label("POST", "http://h/\"caf\u00e9\"\t\x7f"),
            "Post \"http://h/\\\"caf\u00e9\\\"\\x09\\x7f\"");
  EXPECT_TRUE(
      validate_request({.method = "GET", .url = "http://localhost/v2/debug?aspect=seeding"}));
  // An encoded space (%20) is accepted, while the raw space in the first row is not; a port and a
  // query are fine too.
  EXPECT_TRUE(validate_request({.method = "POST", .url = "https://store.example:8443/p?x=%20"}));
}

}  // namespace
}  // namespace vesk::http
