/*
 * Runs an HTTP client against a small scripted server in the same process and checks both what the
 * client returns and what reached the server. A Peer accepts connections on one thread and serves
 * each on a thread of its own, where a complete request is recorded and then handed to the test's
 * script. The script writes raw bytes, and its return value keeps or ends the connection. On the
 * client side send() returns once the headers are in and read_body() takes the rest, so a test can
 * pin a failure to one phase. Stalling scripts wait in hold(), which the Peer's destructor
 * releases.
 */
#include "base/http_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

namespace vesk::base {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// One request as it arrived: the head (request line and headers) and the body.
struct Arrived {
  // Keeps the blank line that ends it, so the last header can also be matched with its "\r\n".
  std::string head;
  std::string body;
  // Counts from 1 in the order of acceptance; requests on one kept-alive connection share the
  // number.
  int connection = 0;
  // A plain, case-sensitive substring search. Patterns carry their delimiters, as in " /old ", so
  // that a longer path does not match by accident.
  bool has(std::string_view text) const { return head.find(text) != std::string::npos; }
};

// A minimal HTTP/1.1 peer on a unix socket or a loopback TCP port. Each request is handed to the
// script, which writes whatever bytes the test wants and says whether to keep the connection.
class Peer {
 public:
  enum class Kind { unix_socket, tcp };
  using Script = std::function<bool(int fd, const Arrived&)>;

  // The socket is listening before the constructor returns, so a client may connect at once: the
  // kernel queues the connection until the acceptor thread gets to it. Failures are reported with
  // EXPECT because gtest's ASSERT macros cannot be used in a constructor.
  explicit Peer(Script script, Kind kind = Kind::unix_socket) : script_(std::move(script)) {
    if (kind == Kind::unix_socket) {
      std::string dir = (std::filesystem::temp_directory_path() / "vesk-http-XXXXXX").string();
      // mkdtemp replaces the X's in place, so it needs the string's own buffer; the fresh
      // directory gives each Peer a socket path that no other one has.
      EXPECT_NE(::mkdtemp(dir.data()), nullptr);
      dir_ = dir;
      path_ = dir + "/peer.socket";
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      // The address was zeroed, and copying at most one byte less than the array holds leaves the
      // terminating NUL in place.
      std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    } else {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      // sin_port was left at 0, which makes bind choose a free port. getsockname tells which one,
      // in network byte order, hence ntohs below.
      socklen_t len = sizeof addr;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
      port_ = ntohs(addr.sin_port);
    }
    EXPECT_EQ(::listen(fd_, 64), 0);
    // Started last, because accept_loop() reads fd_ without a lock and needs it to be listening.
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  // The order matters: wake the blocked threads, join them, and only then close the descriptors. A
  // descriptor closed earlier could be given out again by the kernel while a thread still uses its
  // number.
  ~Peer() {
    {
      // Setting the flag under mu_ keeps hold() from testing it, finding it false and then
      // sleeping through the notification. Shutting a connection down makes a recv() blocked on it
      // return.
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (const int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    // Joined before the serving threads, since accept_loop() is what appends to threads_; after
    // this the vector can be walked without the lock.
    acceptor_.join();
    for (auto& t : threads_) t.join();
    for (const int fd : conns_) ::close(fd);
    ::close(fd_);
    // Empty for a TCP peer, which has nothing on disk.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  const std::string& path() const { return path_; }
  int port() const { return port_; }
  // Counts connections, not requests; the difference is how the tests see whether a connection was
  // reused.
  int accepted() const { return accepted_.load(); }
  // Returns a copy made under the lock, so a test can walk it while serving threads go on
  // appending.
  std::vector<Arrived> arrived() const {
    std::lock_guard lock(mu_);
    return arrived_;
  }
  // Blocks a script until the peer shuts down.
  void hold() {
    std::unique_lock lock(mu_);
    // The predicate covers spurious wake-ups and a stop that came before the call, which returns
    // at once. The wait releases mu_, so other connections can still record their requests.
    cv_.wait(lock, [&] { return stopping_; });
  }

 private:
  // Runs until accept4 fails, which the destructor brings about by shutting the listening socket
  // down.
  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      // The descriptor and its thread are registered in one locked step. The descriptor stays in
      // conns_ after serve() has returned, and the destructor is what closes it.
      std::lock_guard lock(mu_);
      conns_.push_back(fd);
      const int id = ++accepted_;
      threads_.emplace_back([this, fd, id] { serve(fd, id); });
    }
  }

  // Handles the requests of one connection in turn. `buf` outlives each round, so bytes that
  // arrive beyond one request become the start of the next.
  void serve(int fd, int id) {
    std::string buf;
    char chunk[65536];
    for (;;) {
      std::size_t end = std::string::npos;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        // The client closed the connection or it was shut down; a request that is only partly in
        // is dropped without being recorded.
        if (n <= 0) return;
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      // `end` is where the blank line's four bytes begin, so adding 4 keeps them in the head and
      // leaves `buf` at the first byte of the body.
      Arrived a{buf.substr(0, end + 4), "", id};
      buf.erase(0, end + 4);
      std::size_t length = 0;
      // The search text is 16 characters long, so for "Content-Length: 19\r\n" strtoul starts at
      // the 1 and stops at the "\r", giving 19. Without the header the length stays 0 and the body
      // is empty.
      if (auto pos = a.head.find("Content-Length: "); pos != std::string::npos) {
        length = std::strtoul(a.head.c_str() + pos + 16, nullptr, 10);
      }
      while (buf.size() < length) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      a.body = buf.substr(0, length);
      buf.erase(0, length);
      {
        // Recorded before the script runs, so a test that has its answer also finds the request in
        // arrived(), and an unanswered request counts too. The lock ends with this block because a
        // script may call hold(), which takes the same mutex.
        std::lock_guard lock(mu_);
        arrived_.push_back(a);
      }
      // Shutting down lets the client see the end of the stream right away, while the descriptor
      // itself stays open for the destructor to close.
      if (!script_(fd, a)) {
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
    }
  }

  // Called without mu_ held, and from several threads at once when the client has several
  // connections open.
  Script script_;
  std::string dir_, path_;
  int fd_ = -1, port_ = 0;
  std::atomic<int> accepted_{0};
  // Guards stopping_, conns_, arrived_ and the growth of threads_. It is mutable because arrived()
  // is const and still has to lock.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::vector<Arrived> arrived_;
  std::thread acceptor_;
};

// MSG_NOSIGNAL turns a write to a connection the client has closed into a failed send instead of a
// SIGPIPE that would end the test program. A short write counts as failure too.
bool write_text(int fd, std::string_view text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// `extra` must be whole header lines, each with its "\r\n", since the blank line follows directly.
// For example, answer(404, "ab") gives "HTTP/1.1 404 X\r\nContent-Length: 2\r\n\r\nab".
std::string answer(int status, std::string_view body, std::string_view extra = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extra) +
         "\r\n" + std::string(body);
}

// A peer that answers every request with 200 and the request target as the body.
Peer::Script echo_target() {
  return [](int fd, const Arrived& a) {
    // The target lies between the first two spaces: in "GET /a HTTP/1.1" `start` is 4 and the next
    // space is at 6, which yields "/a". A request sent to a proxy has the whole URL there.
    const auto start = a.head.find(' ') + 1;
    return write_text(fd, answer(200, a.head.substr(start, a.head.find(' ', start) - start)));
  };
}

// Tests about time limits pass their own; for the others the 5 seconds only bound a hang.
HttpClient unix_client(const Peer& peer, Nanos timeout = 5s) {
  return HttpClient(HttpClientOptions{.unix_socket_path = peer.path(), .timeout = timeout});
}

TEST(HttpClient, UnixSocketIgnoresTheUrlsHostAndSendsItAsHost) {
  Peer peer(echo_target());
  const HttpClient client = unix_client(peer);
  for (const std::string url :
       {"http://localhost/v2/system-info?x=1", "http://other.example:8080/v2/a"}) {
    auto response = client.send(Context::background(), {.method = "GET", .url = url});
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status(), 200);
    // What the server must see is the URL from "/v2" on, query included: "/v2/system-info?x=1" for
    // the first one.
    const std::string target = url.substr(url.find("/v2"));
    // The odd capitals check that header lookup ignores case.
    EXPECT_EQ(response->header("CONTENT-length"), std::to_string(target.size()));
    auto body = response->read_body();
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, target);
    // The first read consumed the body, so a second one succeeds with nothing rather than failing
    // or repeating it.
    EXPECT_EQ(*response->read_body(), "");
  }
  const auto arrived = peer.arrived();
  ASSERT_EQ(arrived.size(), 2U);
  EXPECT_TRUE(arrived[0].has("\r\nHost: localhost\r\n"));
  // A port that is not the scheme's default belongs in Host, even though the socket path decided
  // where the request went.
  EXPECT_TRUE(arrived[1].has("\r\nHost: other.example:8080\r\n"));
}

TEST(HttpClient, BodiesGoWithContentLengthAndWithoutExpectOrFormType) {
  Peer peer([](int fd, const Arrived&) { return write_text(fd, answer(200, "")); });
  const HttpClient client = unix_client(peer);
  const std::string big(2 * 1024 * 1024 + 3, 'x');  // past libcurl's Expect threshold
  // The large body is also many times the Peer's 64 KiB receive buffer, so it arrives over many
  // recv() calls.
  for (const std::string& body : {std::string(R"({"action":"forget"})"), big}) {
    auto response = client.send(Context::background(),
                                {.method = "POST", .url = "http://localhost/p", .body = body});
    ASSERT_TRUE(response) << response.error().message();
  }
  const HttpRequest typed{.method = "PUT",
                          .url = "http://localhost/p",
                          .headers = {{"Content-Type", "application/json"}},
                          .body = "{}"};
  ASSERT_TRUE(client.send(Context::background(), typed));

  const auto arrived = peer.arrived();
  ASSERT_EQ(arrived.size(), 3U);
  EXPECT_EQ(arrived[0].body, R"({"action":"forget"})");
  // The JSON text is 19 bytes long.
  EXPECT_TRUE(arrived[0].has("Content-Length: 19\r\n"));
  EXPECT_EQ(arrived[1].body.size(), big.size());
  EXPECT_TRUE(arrived[2].has("PUT /p HTTP/1.1\r\n"));
  EXPECT_TRUE(arrived[2].has("Content-Type: application/json\r\n"));
  // Left to itself, libcurl labels a POST body as form data and may announce a large one with
  // Expect, so these checks cover what it would add unasked.
  for (const auto& a : arrived) {
    EXPECT_FALSE(a.has("chunked")) << a.head;
    EXPECT_FALSE(a.has("Expect")) << a.head;
    EXPECT_FALSE(a.has("x-www-form-urlencoded")) << a.head;
  }
}

// The headers arrive, the body never completes: send() succeeds, read_body() fails at the limit.
TEST(HttpClient, ReturnsAtTheHeadersAndTheBodyFailsOnItsOwn) {
  // The script needs the Peer that is being constructed with it, so it captures this pointer by
  // reference. The pointer is set before the client sends anything, and so before the script can
  // run.
  Peer* self = nullptr;
  Peer peer([&self](int fd, const Arrived&) {
    (void)write_text(fd, "HTTP/1.1 500 X\r\nContent-Length: 100\r\n\r\n{\"partial\":");
    // Returning instead would shut the connection down, and the client would see a body cut short
    // rather than one that never completes.
    self->hold();
    return false;
  });
  self = &peer;
  const HttpClient client = unix_client(peer, 300ms);
  const auto start = steady_clock::now();
  auto response =
      client.send(Context::background(), {.method = "GET", .url = "http://localhost/s"});
  ASSERT_TRUE(response) << response.error().message();  // waiting for the body would fail
  EXPECT_EQ(response->status(), 500);

  auto body = response->read_body();
  const auto elapsed = steady_clock::now() - start;
  ASSERT_FALSE(body);
  EXPECT_TRUE(is(body.error(), ClientTimeout));
  EXPECT_EQ(body.error().message(),
            "Get \"http://localhost/s\": read body: body not complete within 300ms: Client.Timeout "
            "exceeded");
  // The lower bound shows that the limit was waited for, with 10 ms of slack; the upper one is
  // loose so that a busy machine does not fail the test.
  EXPECT_GE(elapsed, 290ms);
  EXPECT_LT(elapsed, 3s);
}

// Every way a request ends before the headers, with the time it may take.
TEST(HttpClient, FailuresBeforeTheHeaders) {
  Peer* self = nullptr;
  Peer silent([&self](int, const Arrived&) {
    self->hold();
    return false;
  });
  self = &silent;
  const HttpRequest get{.method = "GET", .url = "http://localhost/v2/system-info"};

  // Sends the request and returns its error with the time taken. Should the request succeed, the
  // EXPECT records that and an empty error stands in, so the caller's checks never read an error
  // that is not there.
  const auto timed = [&](const HttpClient& client, const Context& ctx) {
    const auto start = steady_clock::now();
    auto response = client.send(ctx, get);
    EXPECT_FALSE(response);
    return std::pair{response ? Error("") : response.error(), steady_clock::now() - start};
  };

  {  // the client's limit
    auto [err, elapsed] = timed(unix_client(silent, 200ms), Context::background());
    EXPECT_TRUE(is(err, ClientTimeout));
    EXPECT_EQ(err.message(),
              "Get \"http://localhost/v2/system-info\": no response headers within 200ms: "
              "Client.Timeout exceeded");
    EXPECT_GE(elapsed, 190ms);
    EXPECT_LT(elapsed, 3s);
  }
  {  // the caller's shorter deadline
    // The client's own limit is far longer, so an end after about 150 ms can only come from the
    // context.
    const HttpClient client = unix_client(silent, 10s);
    // Taken before the deadline is set, so the time since then cannot be under 150 ms if the
    // deadline was kept. `elapsed` starts a little later and could come out slightly shorter.
    const auto set_at = steady_clock::now();
    auto [ctx, cancel] = with_timeout(Context::background(), 150ms);
    auto [err, elapsed] = timed(client, ctx);
    EXPECT_TRUE(is(err, DeadlineExceeded));
    EXPECT_EQ(err.message(), "Get \"http://localhost/v2/system-info\": context deadline exceeded");
    EXPECT_GE(steady_clock::now() - set_at, 150ms);
    EXPECT_LT(elapsed, 3s);
  }
  {  // a context that has already ended
    auto [ctx, cancel] = with_cancel(Context::background());
    cancel();
    // The earlier blocks have already left requests at this peer, so the check compares with their
    // number instead of zero.
    const auto before = silent.arrived().size();
    auto [err, elapsed] = timed(unix_client(silent), ctx);
    EXPECT_TRUE(is(err, Canceled));
    EXPECT_EQ(err.message(), "Get \"http://localhost/v2/system-info\": context canceled");
    // Gives a request sent by mistake time to arrive before the count is taken.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(silent.arrived().size(), before);  // nothing was sent
  }
  {  // no socket
    HttpClient client(
        HttpClientOptions{.unix_socket_path = "/nonexistent/snapd.socket", .timeout = 1s});
    auto [err, elapsed] = timed(client, Context::background());
    EXPECT_EQ(err.message(),
              "Get \"http://localhost/v2/system-info\": dial unix "
              "/nonexistent/snapd.socket: No such file or directory");
  }
  {  // closed without an answer
    // The script runs once the request is in and ends the connection without writing a byte.
    Peer closing([](int, const Arrived&) { return false; });
    auto [err, elapsed] = timed(unix_client(closing), Context::background());
    EXPECT_EQ(err.message(), "Get \"http://localhost/v2/system-info\": Empty reply from server");
  }
}

TEST(HttpClient, CancellationEndsARequestInFlightAtOnce) {
  Peer* self = nullptr;
  Peer silent([&self](int, const Arrived&) {
    self->hold();
    return false;
  });
  self = &silent;
  const HttpClient client = unix_client(silent, 60s);
  auto [ctx, cancel] = with_cancel(Context::background());
  // Atomic because the canceller thread writes it and the test's thread reads it.
  std::atomic<steady_clock::time_point> cancelled_at{};
  // Waits until the peer has recorded the request, so that the cancel meets one in flight and not
  // one still connecting; the further 50 ms let the client settle into waiting for the answer.
  std::thread canceller([&, cancel = cancel] {
    while (silent.arrived().empty()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    cancelled_at = steady_clock::now();
    cancel();
  });
  auto response = client.send(ctx, {.method = "GET", .url = "http://localhost/x"});
  // The time is stored before cancel() is called, so it is set by the time a cancelled send()
  // returns.
  const auto latency = steady_clock::now() - cancelled_at.load();
  // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
  // that is still joinable would terminate the program.
  canceller.join();
  ASSERT_FALSE(response);
  EXPECT_TRUE(is(response.error(), Canceled));
  EXPECT_LT(latency, 1s);  // hang guard; the latency itself is printed for the record
  std::printf("cancel latency: %.3f ms\n",
              std::chrono::duration<double, std::milli>(latency).count());
}

TEST(HttpClient, CancellationEndsABodyRead) {
  Peer* self = nullptr;
  Peer stalling([&self](int fd, const Arrived&) {
    (void)write_text(fd, "HTTP/1.1 200 X\r\nContent-Length: 10\r\n\r\n12345");
    self->hold();
    return false;
  });
  self = &stalling;
  auto [ctx, cancel] = with_cancel(Context::background());
  // The client is a temporary that is gone after this statement, so the response must be able to
  // read its body without it.
  auto response =
      unix_client(stalling, 60s).send(ctx, {.method = "GET", .url = "http://localhost/x"});
  ASSERT_TRUE(response);
  // Started only after send() has returned, which places the cancel in the body phase. Five of the
  // ten announced bytes are in, so read_body() has to wait for the rest.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto body = response->read_body();
  canceller.join();
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(), "Get \"http://localhost/x\": read body: context canceled");
}

TEST(HttpClient, ReusesOneConnectionAndReplacesAnAbandonedOne) {
  Peer* self = nullptr;
  Peer peer([&self](int fd, const Arrived& a) {
    if (a.has("GET /stall ")) {
      (void)write_text(fd, "HTTP/1.1 200 X\r\nContent-Length: 10\r\n\r\n12345");
      self->hold();
      return false;
    }
    return write_text(fd, answer(404, "{\"type\":\"error\"}"));
  });
  self = &peer;
  const HttpClient client = unix_client(peer);
  for (const char* path : {"/a", "/b", "/c", "/d"}) {
    auto response = client.send(Context::background(),
                                {.method = "GET", .url = std::string("http://localhost") + path});
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status(),
              404);  // dropped unread: a body already in does not cost the connection
  }
  // Four requests, one connection.
  EXPECT_EQ(peer.accepted(), 1);
  {
    // The block drops this response with half its body outstanding. Its connection cannot carry
    // another request, so "/e" below needs a second one.
    auto stalled =
        client.send(Context::background(), {.method = "GET", .url = "http://localhost/stall"});
    ASSERT_TRUE(stalled);
  }
  auto after = client.send(Context::background(), {.method = "GET", .url = "http://localhost/e"});
  ASSERT_TRUE(after);
  EXPECT_EQ(peer.accepted(), 2);
}

TEST(HttpClient, ManyThreadsShareOneClient) {
  Peer peer(echo_target());
  const HttpClient client = unix_client(peer);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Each request has a path of its own, so an answer delivered to the wrong thread does not
        // count as a success.
        const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto response =
            client.send(Context::background(), {.method = "GET", .url = "http://localhost" + path});
        // The comparison holds only if the read succeeded and the text is equal.
        if (response && response->read_body() == path) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads with 25 requests each.
  EXPECT_EQ(ok.load(), 200);
  // Allows two connections per thread, far below the 200 that one per request would take.
  EXPECT_LE(peer.accepted(), 16);  // connections are reused, not one per request
}

// Tolerates whatever proxy settings the environment of the test run has.
class ProxyEnvironment : public ::testing::Test {
 protected:
  // Saves the variables that are set and clears all six, so that a test starts without a proxy.
  void SetUp() override {
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) {
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    ::unsetenv("http_proxy");
    // Only variables that were set before are in the list. Hence http_proxy is unset first:
    // otherwise the test's value would outlive it when there was none to restore.
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(ProxyEnvironment, TcpUsesTheEnvironmentsProxyAndTheUnixSocketNone) {
  Peer proxy(echo_target(), Peer::Kind::tcp);
  ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);

  HttpClient tcp(HttpClientOptions{.timeout = 5s});
  // Names under .invalid never resolve, so an answer can only have come by way of the proxy.
  auto via_proxy =
      tcp.send(Context::background(), {.method = "GET", .url = "http://store.invalid/probe"});
  ASSERT_TRUE(via_proxy) << via_proxy.error().message();
  // A proxy is sent the full URL as the request target, while the direct request below carries
  // just the path.
  EXPECT_EQ(*via_proxy->read_body(), "http://store.invalid/probe");

  Peer local(echo_target());
  auto direct = unix_client(local).send(Context::background(),
                                        {.method = "GET", .url = "http://localhost/v2/x"});
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(*direct->read_body(), "/v2/x");
  // http_proxy was still set during the second request, and the count shows that the proxy did not
  // see it.
  EXPECT_EQ(proxy.arrived().size(), 1U);
}

TEST(HttpClient, TcpFollowsRedirectsWhenAskedAndAnswersHead) {
  Peer* self = nullptr;
  Peer peer(
      [&self](int fd, const Arrived& a) {
        // The port was picked by the kernel, so the script can build the Location only from the
        // finished Peer, through `self`.
        if (a.has(" /old ")) {
          return write_text(
              fd,
              answer(302, "moved",
                     "Location: http://127.0.0.1:" + std::to_string(self->port()) + "/new\r\n"));
        }
        // The status tells the methods apart: 204 at the end of the redirect shows that HEAD
        // stayed HEAD, as a GET would have got 200.
        return write_text(fd, answer(a.has("HEAD ") ? 204 : 200, a.has("HEAD ") ? "" : "here"));
      },
      Peer::Kind::tcp);
  self = &peer;
  const std::string old_url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/old";

  HttpClient plain(HttpClientOptions{.timeout = 5s});
  auto not_followed = plain.send(Context::background(), {.method = "GET", .url = old_url});
  ASSERT_TRUE(not_followed);
  // Without following, the redirect itself is the answer and not an error.
  EXPECT_EQ(not_followed->status(), 302);

  HttpClient following(HttpClientOptions{.timeout = 5s, .follow_redirects = FollowRedirects::yes});
  auto followed = following.send(Context::background(), {.method = "GET", .url = old_url});
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_EQ(followed->status(), 200);
  EXPECT_EQ(*followed->read_body(), "here");

  auto head = following.send(Context::background(), {.method = "HEAD", .url = old_url});
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->status(), 204);
}

// Answers that would take unbounded memory end at the client's cap, in whichever phase the
// cap is passed, and no more of them is taken in than the cap.
TEST(HttpClient, BodiesEndAtTheCap) {
  constexpr std::size_t cap = 64 * 1024;
  const std::string filler(16 * 1024, 'x');
  Peer peer([&filler](int fd, const Arrived& a) {
    if (a.has(" /endless ")) {
      if (!write_text(fd, "HTTP/1.1 200 X\r\nTransfer-Encoding: chunked\r\n\r\n")) return false;
      // Chunk sizes are hexadecimal: 4000 is 16384, the length of the filler. Four chunks fill the
      // 64 KiB cap exactly and the fifth passes it.
      const std::string chunk = "4000\r\n" + filler + "\r\n";
      // Ends when a write fails, which happens once the client has given up and closed the
      // connection.
      while (write_text(fd, chunk)) {
      }
      return false;
    }
    if (a.has(" /declared ")) {  // 1 GiB announced; only the start is ever sent
      (void)write_text(fd, "HTTP/1.1 200 X\r\nContent-Length: 1073741824\r\n\r\n" + filler);
      // Only 16 KiB were sent, well under the cap, so the expected size error has to come from the
      // announced length.
      return false;
    }
    // The two sides of the boundary: 65536 bytes must pass and 65537 must fail.
    if (a.has(" /at-cap ")) return write_text(fd, answer(200, std::string(cap, 'y')));
    return write_text(fd, answer(200, std::string(cap + 1, 'z')));
  });
  const HttpClient client(
      HttpClientOptions{.unix_socket_path = peer.path(), .timeout = 10s, .max_body_bytes = cap});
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
    // Passing the cap is reported by read_body(), so send() has to succeed in every case, even
    // when the headers already announce too much.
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

  // "/h" gets the script's last answer, which announces 65537 bytes. The length in an answer to
  // HEAD describes a body that does not belong to it, so the request succeeds with the limit at 0.
  const HttpClient no_body(
      HttpClientOptions{.unix_socket_path = peer.path(), .timeout = 10s, .max_body_bytes = 0});
  auto head = no_body.send(Context::background(), {.method = "HEAD", .url = "http://localhost/h"});
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->status(), 200);
}

// A redirect to a scheme other than http(s) fails without a connection to where it points.
TEST(HttpClient, RedirectsOnlyToHttpAndHttps) {
  // Stands where the redirects point; its connection count is the evidence that none was followed.
  const Peer elsewhere([](int, const Arrived&) { return false; }, Peer::Kind::tcp);
  const std::string port = std::to_string(elsewhere.port());
  const Peer peer(
      [&port](int fd, const Arrived& a) {
        // " /to/" has 5 characters: in "POST /to/ftp HTTP/1.1" it is found at 4, so the scheme
        // runs from 9 up to the space at 12.
        const auto start = a.head.find(" /to/") + 5;
        const std::string scheme = a.head.substr(start, a.head.find(' ', start) - start);
        const std::string target =
            scheme == "file" ? "file:///etc/hostname" : scheme + "://127.0.0.1:" + port + "/answer";
        return write_text(fd, answer(302, "", "Location: " + target + "\r\n"));
      },
      Peer::Kind::tcp);
  const HttpClient following(
      HttpClientOptions{.timeout = 2s, .follow_redirects = FollowRedirects::yes});
  for (const char* scheme : {"ftp", "ftps", "file", "gopher", "dict", "telnet"}) {
    const std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/to/" + scheme;
    auto response = following.send(Context::background(), {.method = "POST", .url = url});
    ASSERT_FALSE(response) << scheme;
    // The error names the URL that was asked for, not the redirect's target.
    EXPECT_TRUE(response.error().message().starts_with("Post \"" + url + "\": "))
        << response.error().message();
    // A time-out would mean that the client had tried the target and waited; the redirect has to
    // be refused outright.
    EXPECT_FALSE(is(response.error(), ClientTimeout)) << scheme;
  }
  EXPECT_EQ(elsewhere.accepted(), 0);
}

// The peer closes each kept-alive connection when its second request arrives, as a server
// whose idle time-out strikes just then would. libcurl sends a GET once more on a new
// connection; a POST never rides the old connection, so it arrives exactly once.
TEST(HttpClient, OnlyIdempotentRequestsAreSentAgainAfterAStaleConnection) {
  const Peer peer([](int fd, const Arrived& a) {
    // Each connection has its own thread in serve(), so a thread-local counter counts per
    // connection.
    static thread_local int on_this_connection = 0;
    if (++on_this_connection > 1) return false;
    return write_text(fd, answer(200, a.head.starts_with("GET ") ? "got" : "posted"));
  });
  const HttpClient client = unix_client(peer);
  // Folds the body and either phase's error into one string, so that an unexpected failure shows
  // its message in the comparison.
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
  // The second connection has answered one request and would close on the next, so a POST sent
  // there would come back as an error.
  EXPECT_EQ(send("POST"), "posted");
  EXPECT_EQ(send("PUT"), "posted");
  const auto arrived = peer.arrived();
  const auto count = [&](std::string_view method) {
    return std::ranges::count_if(arrived,
                                 [&](const Arrived& a) { return a.head.starts_with(method); });
  };
  // One for the first call and two for the second: the try that the old connection recorded and
  // then dropped, and the repeat on a new connection.
  EXPECT_EQ(count("GET "), 3);
  EXPECT_EQ(count("POST "), 1);
  // PUT is idempotent by the standard, yet it too arrives once, so it did not go out on a used
  // connection either.
  EXPECT_EQ(count("PUT "), 1);
}

// A POST whose own connection is closed unanswered fails; it is not sent again.
TEST(HttpClient, APostWhoseConnectionClosesFailsOnce) {
  const Peer peer([](int, const Arrived&) { return false; });
  const HttpClient client = unix_client(peer);
  auto response = client.send(Context::background(),
                              {.method = "POST", .url = "http://localhost/p", .body = "{}"});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "Post \"http://localhost/p\": Empty reply from server");
  // The peer records a request before closing on it, so a second try would show up here.
  EXPECT_EQ(peer.arrived().size(), 1U);
}

TEST(HttpClient, RejectsRequestsThatCannotBeSent) {
  const struct {
    HttpRequest request;
    // The start of the expected message. For "localhost/v2" it stops after the quoted URL, which
    // leaves the wording of the reason open.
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
    // Calls the check directly, so no peer is needed and nothing is sent.
    auto valid = validate_request(c.request);
    ASSERT_FALSE(valid) << c.request.url;
    EXPECT_TRUE(valid.error().message().starts_with(c.error)) << valid.error().message();
  }
  // The counterpart to the table: a query, a port and a percent-escaped space must not be
  // rejected.
  EXPECT_TRUE(
      validate_request({.method = "GET", .url = "http://localhost/v2/debug?aspect=seeding"}));
  EXPECT_TRUE(validate_request({.method = "POST", .url = "https://store.example:8443/p?x=%20"}));
}

}  // namespace
}  // namespace vesk::base
