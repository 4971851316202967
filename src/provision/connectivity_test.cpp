#include "provision/connectivity.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.hpp"
#include "base/writer.hpp"

namespace vesk::provision {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOk = "Internet connection: OK (Appstore reachable)";
constexpr const char* kNone =
    "No internet connection. Appstore unreachable. Registration will not complete until the "
    "network is back. Will keep checking.";
constexpr const char* kLost =
    "Lost internet connection. Appstore is no longer reachable. Will keep checking.";
constexpr const char* kRestored = "Internet connection restored; Appstore is reachable again";

// A TCP socket bound to a free port on 127.0.0.1 (its number in `port`), or -1 after a test
// failure.
int bind_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ADD_FAILURE() << "socket: errno " << errno;
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "bind: errno " << errno;
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// A stand-in for the store on 127.0.0.1: it answers every request with the current status and
// closes the connection, or, while silent, takes the request and never answers.
class Store {
 public:
  Store() : listen_fd_(bind_loopback(port_)) {
    if (listen_fd_ < 0 || ::listen(listen_fd_, 16) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (const int fd : held_) ::close(fd);
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api"; }
  // Answers from now on with `status`; 0 makes the store silent.
  void answer(int status) { status_ = status; }
  // Requests received so far, answered or not.
  int requests() const { return requests_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd pfd{listen_fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 10) <= 0) continue;
      const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      if (!read_request(conn)) {
        ::close(conn);
        continue;
      }
      ++requests_;
      const int status = status_;
      if (status == 0) {
        held_.push_back(conn);  // the client gives up on its own limit
        continue;
      }
      const std::string reply = "HTTP/1.1 " + std::to_string(status) +
                                " Whatever\r\nContent-Length: 5\r\nConnection: close\r\n\r\n";
      [[maybe_unused]] const auto sent = ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(conn);
    }
  }

  // Reads up to the end of the request's headers (a HEAD request has no body).
  bool read_request(int conn) const {
    std::string data;
    char buf[1024];
    while (!stop_ && data.find("\r\n\r\n") == std::string::npos) {
      pollfd pfd{conn, POLLIN, 0};
      if (::poll(&pfd, 1, 10) <= 0) continue;
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, static_cast<std::size_t>(n));
    }
    return !stop_;
  }

  int port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> status_{200};
  std::atomic<int> requests_{0};
  std::vector<int> held_;
  std::thread thread_;
};

// A loopback port on which nothing listens: connections are refused.
std::string refusing_url() {
  int port = 0;
  const int fd = bind_loopback(port);
  if (fd >= 0) ::close(fd);
  return "http://127.0.0.1:" + std::to_string(port) + "/";
}

bool eventually(const std::function<bool()>& condition, base::Nanos limit = 15s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class Connectivity : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loopback requests must not go through a proxy of the environment the tests run in. No
    // other thread runs yet, so changing the environment is safe.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
      if (const char* value = std::getenv(name)) {  // NOLINT(concurrency-mt-unsafe)
        saved_env_.emplace_back(name, value);
      }
      ::unsetenv(name);  // NOLINT(concurrency-mt-unsafe)
    }
    previous_log_ = base::set_log_writer(&log_);
  }
  void TearDown() override {
    stop_watch();
    base::set_log_writer(previous_log_);
    for (const auto& [name, value] : saved_env_) {
      ::setenv(name.c_str(), value.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    }
  }

  void start_watch(const std::string& url, const base::HttpClient& client) {
    watch_ = std::async(std::launch::async, [this, url, &client] {
      runConnectivityWatch(ctx_, url, ConnectivityWatchOptions{.period = 50ms, .client = &client});
    });
  }
  void stop_watch() {
    cancel_();
    if (watch_.valid()) {
      ASSERT_EQ(watch_.wait_for(5s), std::future_status::ready) << "the watch outlived its context";
    }
  }

  // The logged messages, each checked for and stripped of its "[HH:MM:SS] " prefix.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const std::string& line : log_.lines()) {
      EXPECT_TRUE(line.size() > 11 && line[0] == '[' && line[3] == ':' && line[6] == ':' &&
                  line.substr(9, 2) == "] ")
          << line;
      out.push_back(line.size() > 11 ? line.substr(11) : line);
    }
    return out;
  }
  bool logged(std::size_t count) const {
    return eventually([&] { return log_.lines().size() >= count; });
  }
  // Lets the watch run `probes` more checks against `store` without a change.
  static void let_probe(const Store& store, int probes) {
    const int from = store.requests();
    ASSERT_TRUE(eventually([&] { return store.requests() >= from + probes; }));
  }

  base::HttpClient fast_{base::HttpClientOptions{.timeout = 250ms}};
  base::BufferWriter log_;
  base::Writer* previous_log_ = nullptr;
  std::vector<std::pair<std::string, std::string>> saved_env_;
  base::ContextWithCancel flow_ = base::with_cancel(base::Context::background());
  base::Context ctx_ = flow_.ctx;
  base::CancelFunc cancel_ = flow_.cancel;
  std::future<void> watch_;
};

TEST_F(Connectivity, AnyHttpAnswerIsReachable) {
  Store store;
  for (const int status : {200, 404, 500}) {
    store.answer(status);
    EXPECT_TRUE(probeReachable(base::Context::background(), store.url(), fast_)) << status;
  }
  store.answer(0);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(probeReachable(base::Context::background(), store.url(), fast_))
      << "an unanswered probe";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "gave up on the client's limit";
}

TEST_F(Connectivity, FailuresAreUnreachable) {
  for (const std::string& target :
       {refusing_url(), std::string("not a url"), std::string(""), std::string("ftp://x/")}) {
    EXPECT_FALSE(probeReachable(base::Context::background(), target, fast_)) << target;
  }
  const Store store;
  auto [ended, cancel] = base::with_cancel(base::Context::background());
  cancel();
  EXPECT_FALSE(probeReachable(ended, store.url(), fast_)) << "an ended context";
}

TEST_F(Connectivity, ProbeTargetDropsOnlyTheFragment) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://store.example/api", "https://store.example/api"},
      {"https://store.example/api#top", "https://store.example/api"},
      {"http://127.0.0.1:8080/a?b=1#c", "http://127.0.0.1:8080/a?b=1"},
      {"not a url#x", "not a url#x"},
  };
  for (const auto& [url, target] : cases) EXPECT_EQ(probeTarget(url), target) << url;
}

TEST_F(Connectivity, UpDownUpSaysEachChangeOnce) {
  Store store;
  start_watch(store.url(), fast_);
  ASSERT_TRUE(logged(1));
  let_probe(store, 3);

  store.answer(0);
  ASSERT_TRUE(logged(2));
  let_probe(store, 3);

  store.answer(500);  // an error answer is still an answer
  ASSERT_TRUE(logged(3));
  let_probe(store, 3);

  stop_watch();
  EXPECT_EQ(messages(), (std::vector<std::string>{kOk, kLost, kRestored}));
}

TEST_F(Connectivity, DownFromTheStartThenRestored) {
  Store store;
  store.answer(0);
  start_watch(store.url(), fast_);
  ASSERT_TRUE(logged(1));
  let_probe(store, 3);

  store.answer(404);
  ASSERT_TRUE(logged(2));
  let_probe(store, 3);

  stop_watch();
  EXPECT_EQ(messages(), (std::vector<std::string>{kNone, kRestored}));
}

TEST_F(Connectivity, UnusableUrlIsReportedOnceThenSilence) {
  start_watch("not a url", fast_);
  ASSERT_TRUE(logged(1));
  std::this_thread::sleep_for(400ms);  // eight periods
  stop_watch();
  EXPECT_EQ(messages(), (std::vector<std::string>{kNone}));
}

TEST_F(Connectivity, EndsMidProbeWithoutALine) {
  Store store;
  store.answer(0);
  const base::HttpClient patient{base::HttpClientOptions{.timeout = 60s}};
  start_watch(store.url(), patient);
  ASSERT_TRUE(eventually([&] { return store.requests() >= 1; }));
  const auto cancelled = std::chrono::steady_clock::now();
  stop_watch();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 3s)
      << "the probe in flight was abandoned";
  EXPECT_TRUE(messages().empty());
}

}  // namespace
}  // namespace vesk::provision
