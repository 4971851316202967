/*
 * Checks unix_http_send() against HttpPeer servers on unix sockets, and HttpResponseReader by
 * itself. The request side is compared with what HttpClient sends for the same input; the answer
 * side runs tables of raw answers, each with the status, body or error text expected of it. Error
 * texts are compared whole, prefix included, so a change of wording in the code under test shows
 * up here. Time-outs are real waits, kept to a few hundred milliseconds.
 */
#include "http/unix_http.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/context.hpp"
#include "base/testing/temp_dir.hpp"
#include "http/http_client.hpp"
#include "http/http_response_reader.hpp"
#include "http/testing/http_peer.hpp"
#include "http/testing/loopback.hpp"

namespace vesk::http {

using base::Context;
using base::is;
using base::Nanos;
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

using testing::AfterAnswer;
using testing::hang_up;
using testing::http_answer;
using testing::HttpAnswer;
using testing::HttpPeer;
using testing::raw_answer;
using testing::ReceivedRequest;
using testing::silence;

// The request used where its content is not the point. The expected error prefixes below spell out
// its method and URL, so they must change with it.
const HttpRequest kGet{.method = "GET",
                       .url = "http://localhost/v2/model/serial",
                       .headers = {{"Accept", "application/x.ubuntu.assertion"}}};

// The head of each request as the peer received it.
std::vector<std::string> heads(const HttpPeer& peer) {
  std::vector<std::string> out;
  for (const ReceivedRequest& r : peer.requests()) out.push_back(r.head);
  return out;
}

// The request goes out byte for byte as HttpClient (libcurl) sends it, so that a peer cannot
// tell which of the two asked.
TEST(UnixHttp, SendsTheHttpClientsBytes) {
  const HttpRequest requests[] = {
      kGet,
      {.method = "HEAD", .url = "http://other.example:8080/a/b?x=1&y=%20#frag"},
      {.method = "GET", .url = "http://localhost?q", .headers = {{"X-Empty", ""}, {"A", "b c"}}},
      {.method = "GET", .url = "http://localhost/", .headers = {{"host", "given"}}},
  };
  // Two peers, so that the heads from each sender are recorded apart and can be compared as whole
  // lists, order included.
  const HttpPeer by_curl([](const ReceivedRequest&) { return http_answer(200); });
  const HttpPeer by_us([](const ReceivedRequest&) { return http_answer(200); });
  const HttpClient client(HttpOptions{.unix_socket_path = by_curl.socket_path(), .timeout = 5s});
  for (const HttpRequest& request : requests) {
    auto theirs = client.send(Context::background(), request);
    ASSERT_TRUE(theirs) << request.url << ": " << theirs.error().message();
    // Reads the answer to its end before the next request goes out.
    ASSERT_TRUE(theirs->read_body());
    auto ours = unix_http_send({.unix_socket_path = by_us.socket_path(), .timeout = 5s}, request);
    ASSERT_TRUE(ours) << request.url << ": " << ours.error().message();
    EXPECT_EQ(ours->status(), 200);
    ASSERT_TRUE(ours->read_body());
  }
  // Comparing the two senders would not notice a mistake they share, so the count is checked next
  // and the first head is also compared with literal text.
  EXPECT_EQ(heads(by_us), heads(by_curl));
  ASSERT_EQ(heads(by_us).size(), std::size(requests));
  EXPECT_EQ(heads(by_us)[0],
            "GET /v2/model/serial HTTP/1.1\r\nHost: localhost\r\n"
            "Accept: application/x.ubuntu.assertion\r\n\r\n");
  EXPECT_EQ(by_us.connections(), 4);  // a connection of its own for each
}

// Every shape of answer the peer can give, read whole, with what comes of it: the status and the
// body, or the failure of the step that meets it (the headers, or the body).
TEST(UnixHttp, Answers) {
  // 65536 bytes, the "64 KiB" of the expected error texts; the cases below sit at this size and
  // one byte above it.
  constexpr std::size_t cap = std::size_t{64} * 1024;
  const std::string filler(std::size_t{16} * 1024, 'x');
  HttpAnswer endless = raw_answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
  // Hexadecimal 4000 is 16384, the length of `filler`. Four such chunks make 65536 bytes, exactly
  // the cap, so the fifth is the one that must fail.
  endless.repeat = "4000\r\n" + filler + "\r\n";
  const std::string prefix = "Get \"http://localhost/v2/model/serial\": ";
  // One row for each answer. A body failure still expects status 200, because the headers were
  // sound: "bad chunk size" holds this even when the broken chunk arrives together with the
  // headers, which is why pump() tests for finished headers before it looks at the reader's
  // failure. "1 GiB declared" sends just 16 KiB, so its error must come from the declared length
  // and not from counting bytes. "no content" keeps the connection open, so the reader has to know
  // that a 204 has no body or the read would time out.
  const struct {
    const char* name;
    HttpAnswer answer;
    // For interim answers this is the final status: the 100 and 103 are passed over and 404 is
    // expected.
    int status;         // 0: the headers fail
    std::string body;   // what the body reads, or
    // An empty text means that the body is read successfully; otherwise it is the message expected
    // from the step that fails.
    std::string error;  // the failure, without the request's prefix
  } cases[] = {
      {"content-length", http_answer(200, "serial: 7\n"), 200, "serial: 7\n", ""},
      {"chunked",
       raw_answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "7\r\nserial:\r\n3\r\n 7\n\r\n0\r\nX-Trailer: t\r\n\r\n"),
       200, "serial: 7\n", ""},
      {"to the end of the connection", raw_answer("HTTP/1.0 200 OK\r\n\r\nall of it"), 200,
       "all of it", ""},
      {"interim answers first",
       raw_answer("HTTP/1.1 100 Continue\r\nX: 1\r\n\r\nHTTP/1.1 103 Early\r\n\r\n"
                  "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno"),
       404, "no", ""},
      {"no content", raw_answer("HTTP/1.1 204 No Content\r\n\r\n", AfterAnswer::hold), 204, "", ""},
      {"bytes after the answer", raw_answer("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nab"), 200,
       "a", ""},
      {"at the cap", http_answer(200, std::string(cap, 'y')), 200, std::string(cap, 'y'), ""},
      {"declared past the cap", http_answer(200, std::string(cap + 1, 'z')), 200, "",
       "read body: answer larger than 64 KiB"},
      {"1 GiB declared",
       raw_answer("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n" + filler), 200, "",
       "read body: answer larger than 64 KiB"},
      {"chunks past the cap", endless, 200, "", "read body: answer larger than 64 KiB"},
      {"closed in the body", raw_answer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"), 200,
       "", "read body: connection closed before the answer was complete"},
      {"closed in a chunk",
       raw_answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nshort"), 200, "",
       "read body: connection closed before the answer was complete"},
      {"closed in the head", raw_answer("HTTP/1.1 200 OK\r\nContent-Le"), 0, "",
       "connection closed before the answer was complete"},
      {"closed without a byte", hang_up(), 0, "", "Empty reply from server"},
      {"not HTTP", raw_answer("SSH-2.0-OpenSSH_9.2\r\n\r\n"), 0, "",
       "malformed HTTP answer: invalid constant string"},
      {"status of one digit", raw_answer("HTTP/1.1 2 OK\r\nContent-Length: 0\r\n\r\n"), 0, "",
       "malformed HTTP answer: invalid status code"},
      {"bad chunk size", raw_answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"),
       200, "", "read body: malformed HTTP answer: invalid character in chunk size header"},
      {"endless head", raw_answer("HTTP/1.1 200 OK\r\n" + std::string(100'000, 'h')), 0, "",
       "malformed HTTP answer: too many header bytes seen; overflow detected"},
      {"silent", silence(), 0, "", "no response headers within 300ms: Client.Timeout exceeded"},
      {"body stalls",
       raw_answer("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\npart", AfterAnswer::hold), 200, "",
       "read body: body not complete within 300ms: Client.Timeout exceeded"},
  };
  for (const auto& c : cases) {
    const HttpPeer peer([&c](const ReceivedRequest&) { return c.answer; });
    // The limit of 300 ms appears in the time-out texts of the table, so the two must change
    // together. It is also how long the "silent" and "body stalls" rows take.
    const HttpOptions options{
        .unix_socket_path = peer.socket_path(), .timeout = 300ms, .max_body_bytes = cap};
    const auto start = steady_clock::now();
    auto response = unix_http_send(options, kGet);
    if (c.status == 0) {
      ASSERT_FALSE(response) << c.name;
      EXPECT_EQ(response.error().message(), prefix + c.error) << c.name;
    } else {
      ASSERT_TRUE(response) << c.name << ": " << response.error().message();
      EXPECT_EQ(response->status(), c.status) << c.name;
      auto body = response->read_body();
      if (c.error.empty()) {
        ASSERT_TRUE(body) << c.name << ": " << body.error().message();
        EXPECT_EQ(*body, c.body) << c.name;
        // A second read finds the body already taken and succeeds with an empty string.
        EXPECT_EQ(*response->read_body(), "") << c.name;
      } else {
        ASSERT_FALSE(body) << c.name;
        EXPECT_EQ(body.error().message(), prefix + c.error) << c.name;
      }
    }
    // The margin over 300 ms allows for a slow machine, while an exchange that waited without a
    // limit would still fail here or hang.
    EXPECT_LT(steady_clock::now() - start, 2s) << c.name;  // the limit holds
  }
}

TEST(UnixHttp, TheTimeLimitIsOneForTheWholeExchange) {
  // Each delay of 200 ms fits within the 300 ms limit, but together they make 400 ms. The headers
  // arrive with about 100 ms left, so the body read must time out; a limit that started afresh for
  // the body would let it succeed.
  HttpAnswer slow = http_answer(200, "late");
  slow.delay = 200ms;
  slow.body_delay = 200ms;
  const HttpPeer peer([&slow](const ReceivedRequest&) { return slow; });
  auto response = unix_http_send({.unix_socket_path = peer.socket_path(), .timeout = 300ms}, kGet);
  ASSERT_TRUE(response) << response.error().message();
  auto body = response->read_body();
  ASSERT_FALSE(body);
  // Checks the kind of error rather than its text, since callers can tell a time-out from other
  // failures this way.
  EXPECT_TRUE(is(body.error(), kClientTimeout));
}

TEST(UnixHttp, Headers) {
  const HttpPeer peer([](const ReceivedRequest&) {
    // Covers blanks around a value, a header without a value, and a name repeated in another case.
    return raw_answer(
        "HTTP/1.1 200 OK\r\nContent-Type:  text/plain  \r\nX-Empty:\r\n"
        "x-two: 1\r\nX-Two: 2\r\nContent-Length: 0\r\n\r\n");
  });
  auto response = unix_http_send({.unix_socket_path = peer.socket_path(), .timeout = 5s}, kGet);
  ASSERT_TRUE(response) << response.error().message();
  // Names keep the spelling the peer used, values lose the blanks around them, and repeated
  // headers stay as separate entries in the order they arrived.
  EXPECT_EQ(response->headers(), (HttpHeaders{{"Content-Type", "text/plain"},
                                              {"X-Empty", ""},
                                              {"x-two", "1"},
                                              {"X-Two", "2"},
                                              {"Content-Length", "0"}}));
  // Lookup ignores case and gives the first match, here the value of "x-two" and not that of
  // "X-Two".
  EXPECT_EQ(response->header("X-TWO"), "1");
  EXPECT_EQ(response->header("missing"), std::nullopt);
}

TEST(UnixHttp, ConnectionFailures) {
  const base::testing::TempDir dir("vesk-unix-http");
  const std::string refusing = testing::refusing_unix_socket(dir / "refusing.socket");
  const std::string prefix = "Get \"http://localhost/v2/model/serial\": dial unix ";
  // The first two rows fail in connect(2) with the system's own reason. The path of 201 characters
  // does not get that far: it exceeds sun_path, 108 bytes on Linux, and dial() reports EINVAL
  // itself.
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {dir.path() + "/none.socket", dir.path() + "/none.socket: No such file or directory"},
      {refusing, refusing + ": Connection refused"},
      {"", ": Invalid argument"},
      {"/" + std::string(200, 'p'), "/" + std::string(200, 'p') + ": Invalid argument"},
  };
  for (const auto& c : cases) {
    auto response = unix_http_send({.unix_socket_path = c.path, .timeout = 1s}, kGet);
    ASSERT_FALSE(response) << c.path;
    EXPECT_EQ(response.error().message(), prefix + c.error);
  }
}

// What cannot be sent this way fails before a connection is made.
TEST(UnixHttp, RequestsItDoesNotSend) {
  const HttpPeer peer([](const ReceivedRequest&) { return http_answer(200); });
  const HttpOptions options{.unix_socket_path = peer.socket_path(), .timeout = 1s};
  // Rows also fix the order of the checks. The POST has a body as well, yet the method is what
  // gets reported, and "G T" fails as an invalid method before the test for GET and HEAD. The
  // prefix writes the method with a capital and then small letters, hence "Post" and "G t", while
  // the quoted method keeps its own spelling.
  const struct {
    HttpRequest request;
    // Kept per row because the first one needs a limit of zero with an otherwise valid request.
    Nanos timeout;
    std::string error;
  } cases[] = {
      {kGet, 0s, "Get \"http://localhost/v2/model/serial\": no time limit"},
      {{.method = "POST", .url = "http://localhost/", .body = "{}"},
       1s,
       "Post \"http://localhost/\": only GET and HEAD are sent on a unix socket without libcurl"},
      {{.method = "GET", .url = "http://localhost/", .body = ""},
       1s,
       "Get \"http://localhost/\": a request body is not sent on a unix socket without libcurl"},
      {{.method = "GET", .url = "https://localhost/"},
       1s,
       "Get \"https://localhost/\": parse URL: only http URLs are sent on a unix socket"},
      {{.method = "GET", .url = "http:///x"}, 1s, "Get \"http:///x\": parse URL: missing host"},
      {{.method = "GET", .url = "http://u@h/"},
       1s,
       "Get \"http://u@h/\": parse URL: user information in URL"},
      {{.method = "GET", .url = "http://h/a b"},
       1s,
       "Get \"http://h/a b\": parse URL: invalid character in URL"},
      {{.method = "GET", .url = "http://h/", .headers = {{"X", "a\r\nInjected: 1"}}},
       1s,
       "Get \"http://h/\": invalid header field value for \"X\""},
      {{.method = "G T", .url = "http://h/"}, 1s, "G t \"http://h/\": invalid method \"G T\""},
  };
  for (const auto& c : cases) {
    auto response = unix_http_send(
        {.unix_socket_path = options.unix_socket_path, .timeout = c.timeout}, c.request);
    ASSERT_FALSE(response) << c.error;
    EXPECT_EQ(response.error().message(), c.error);
  }
  // Shows that the refusals came before dial(), not from an exchange that was begun and then given
  // up.
  EXPECT_EQ(peer.connections(), 0);
}

// The reader takes an answer in pieces of any size: split at every byte, it reads the same.
TEST(HttpResponseReader, PiecesOfAnySize) {
  // Holds an interim answer, two chunks of 5 and 6 bytes and a trailer, so that the cuts fall
  // inside status lines, header names, chunk sizes and line ends. The trailer "T: t" must not
  // appear among the headers.
  const std::string answer =
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
      "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\nT: t\r\n\r\n";
  // The last round, with `piece` equal to the whole length, feeds the answer in one call.
  for (std::size_t piece = 1; piece <= answer.size(); ++piece) {
    // A new reader for each size, as it keeps its state between calls; the cap of 64 bytes is well
    // above the 11 bytes of "hello world".
    HttpResponseReader reader(64);
    for (std::size_t at = 0; at < answer.size(); at += piece) {
      // substr() shortens the last piece when the length is not a multiple of `piece`.
      reader.feed(std::string_view(answer).substr(at, piece));
    }
    ASSERT_TRUE(reader.complete()) << piece << ": " << reader.failure().value_or("");
    EXPECT_EQ(reader.status(), 200);
    EXPECT_EQ(reader.headers(),
              (HttpHeaders{{"Content-Type", "text/plain"}, {"Transfer-Encoding", "chunked"}}));
    EXPECT_EQ(reader.body(), "hello world") << piece;
  }
}

}  // namespace
}  // namespace vesk::http
