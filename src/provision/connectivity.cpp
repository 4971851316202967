#include "provision/connectivity.hpp"

#include <memory>
#include <thread>

#include "base/ticker.hpp"
#include "provision/log.hpp"

namespace vesk::provision {

namespace {

constexpr auto kProbeTimeout = std::chrono::seconds(5);

}  // namespace

const http::HttpClient& connectivityProbeClient() {
  // Never destroyed: the watch thread may still use it while the process ends.
  static const auto* client = new http::HttpClient(
      http::HttpOptions{.timeout = kProbeTimeout,
                        .follow_redirects = http::FollowRedirects::yes,
                        .max_body_bytes = 0});  // a HEAD answer has no body, and none is read
  return *client;
}

std::string probeTarget(const std::string& storeURL) {
  if (!http::parses_as_url(storeURL)) return storeURL;
  return storeURL.substr(0, storeURL.find('#'));
}

bool probeReachable(const base::Context& ctx, const std::string& target,
                    const http::HttpClient& client) {
  auto [probe_ctx, cancel] = base::with_timeout(ctx, kProbeTimeout);
  // Any answer counts, whatever its status; the body is dropped unread.
  const bool reachable = client.send(probe_ctx, {.method = "HEAD", .url = target}).has_value();
  cancel();
  return reachable;
}

void runConnectivityWatch(const base::Context& ctx, const std::string& storeURL,
                          const ConnectivityWatchOptions& options) {
  const std::string target = probeTarget(storeURL);
  const http::HttpClient& client =
      options.client != nullptr ? *options.client : connectivityProbeClient();

  bool reachable = probeReachable(ctx, target, client);
  if (ctx.done()) return;
  if (reachable) {
    logf("Internet connection: OK (Appstore reachable)");
  } else {
    logf(
        "No internet connection. Appstore unreachable. Registration will not complete until the "
        "network is back. Will keep checking.");
  }

  base::Ticker ticker(options.period);
  while (ticker.wait(ctx)) {
    const bool now_reachable = probeReachable(ctx, target, client);
    if (ctx.done()) return;
    if (now_reachable == reachable) continue;
    reachable = now_reachable;
    if (reachable) {
      logf("Internet connection restored; Appstore is reachable again");
    } else {
      logf("Lost internet connection. Appstore is no longer reachable. Will keep checking.");
    }
  }
}

void startConnectivityWatch(const base::Context& flow, std::string storeURL,
                            ConnectivityWatchOptions options) {
  // The thread holds its own copies, as the caller's may be gone before it runs; options.client is
  // copied as a bare pointer, so that client must outlive the watch.
  std::thread([flow, url = std::move(storeURL), options] {
    runConnectivityWatch(flow, url, options);
  }).detach();
}

}  // namespace vesk::provision
