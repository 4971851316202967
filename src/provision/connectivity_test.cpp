#include "provision/connectivity.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/environment.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/log_capture.hpp"
#include "http/testing/http_peer.hpp"
#include "http/testing/loopback.hpp"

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

// Long enough for any probe of the watch even on a loaded machine; a hang guard only.
constexpr base::Nanos kHangGuard = 15s;

// A stand-in for the store on 127.0.0.1: it answers every request with the current status and
// closes the connection, or, while silent, takes the request and never answers.
class Store {
 public:
  std::string url() const { return peer_.url("/api"); }
  // Answers from now on with `status`; 0 makes the store silent.
  void answer(int status) { status_ = status; }
  // Requests received so far, answered or not.
  int requests() const { return static_cast<int>(peer_.requests().size()); }

 private:
  // The answer to a probe, a HEAD request: a length but no body.
  http::testing::HttpAnswer probeAnswer() const {
    const int status = status_;
    if (status == 0) return http::testing::silence();  // the client gives up on its own limit
    auto answer =
        http::testing::http_answer(status, "", {{"Content-Length", "5"}, {"Connection", "close"}});
    answer.after = http::testing::AfterAnswer::close;
    return answer;
  }

  std::atomic<int> status_{200};
  http::testing::HttpPeer peer_{[this](const auto&) { return probeAnswer(); },
                                http::testing::HttpPeer::Transport::tcp_loopback};
};

// A loopback port on which nothing listens: connections are refused.
std::string refusingURL() {
  return "http://127.0.0.1:" + std::to_string(http::testing::refusing_loopback_port()) + "/";
}

class Connectivity : public ::testing::Test {
 protected:
  void TearDown() override { stopWatch(); }

  void startWatch(const std::string& url, const http::HttpClient& client) {
    watch_ = std::async(std::launch::async, [this, url, &client] {
      runConnectivityWatch(ctx_, url, ConnectivityWatchOptions{.period = 50ms, .client = &client});
    });
  }
  void stopWatch() {
    cancel_();
    if (watch_.valid()) {
      ASSERT_EQ(watch_.wait_for(5s), std::future_status::ready) << "the watch outlived its context";
    }
  }

  // The logged messages, each checked for and stripped of its "[HH:MM:SS] " prefix.
  std::vector<std::string> messages() const { return log_.messages(); }
  bool logged(std::size_t count) const {
    return base::testing::eventually([&] { return log_.lines().size() >= count; }, kHangGuard);
  }
  // Lets the watch run `probes` more checks against `store` without a change.
  static void letProbe(const Store& store, int probes) {
    const int from = store.requests();
    ASSERT_TRUE(
        base::testing::eventually([&] { return store.requests() >= from + probes; }, kHangGuard));
  }

  // Loopback requests must not go through a proxy of the environment the tests run in.
  base::testing::ProxyFreeEnvironment environment_;
  http::HttpClient fast_{http::HttpOptions{.timeout = 250ms}};
  base::testing::LogCapture log_;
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
       {refusingURL(), std::string("not a url"), std::string(""), std::string("ftp://x/")}) {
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
  startWatch(store.url(), fast_);
  ASSERT_TRUE(logged(1));
  letProbe(store, 3);

  store.answer(0);
  ASSERT_TRUE(logged(2));
  letProbe(store, 3);

  store.answer(500);  // an error answer is still an answer
  ASSERT_TRUE(logged(3));
  letProbe(store, 3);

  stopWatch();
  EXPECT_EQ(messages(), (std::vector<std::string>{kOk, kLost, kRestored}));
}

TEST_F(Connectivity, DownFromTheStartThenRestored) {
  Store store;
  store.answer(0);
  startWatch(store.url(), fast_);
  ASSERT_TRUE(logged(1));
  letProbe(store, 3);

  store.answer(404);
  ASSERT_TRUE(logged(2));
  letProbe(store, 3);

  stopWatch();
  EXPECT_EQ(messages(), (std::vector<std::string>{kNone, kRestored}));
}

TEST_F(Connectivity, UnusableUrlIsReportedOnceThenSilence) {
  startWatch("not a url", fast_);
  ASSERT_TRUE(logged(1));
  std::this_thread::sleep_for(400ms);  // eight periods
  stopWatch();
  EXPECT_EQ(messages(), (std::vector<std::string>{kNone}));
}

TEST_F(Connectivity, EndsMidProbeWithoutALine) {
  Store store;
  store.answer(0);
  const http::HttpClient patient{http::HttpOptions{.timeout = 60s}};
  startWatch(store.url(), patient);
  ASSERT_TRUE(base::testing::eventually([&] { return store.requests() >= 1; }, kHangGuard));
  const auto cancelled = std::chrono::steady_clock::now();
  stopWatch();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 3s)
      << "the probe in flight was abandoned";
  EXPECT_TRUE(messages().empty());
}

}  // namespace
}  // namespace vesk::provision
