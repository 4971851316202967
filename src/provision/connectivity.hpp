#pragma once

// The connectivity watch: probes the store's base URL at start and then periodically, says once
// how things stand and afterwards speaks only when reachability changes. It is advisory: it
// never stops or delays a flow.

#include <string>

#include "base/context.hpp"
#include "http/http_client.hpp"

namespace vesk::provision {

struct ConnectivityWatchOptions {
  base::Nanos period = std::chrono::seconds(30);
  // The client of the probes; nullptr: the process-wide one with its 5-second limit.
  const http::HttpClient* client = nullptr;
};

// The process-wide client of the probes: 5 seconds per request, proxies from the environment,
// certificates verified, redirects followed.
const http::HttpClient& connectivityProbeClient();

// Starts runConnectivityWatch as a task of its own and returns at once; the task ends with
// `flow`.
void startConnectivityWatch(const base::Context& flow, std::string storeURL,
                            ConnectivityWatchOptions options = {});

// Checks at once and then every period until `ctx` ends, logging the first state and each change.
void runConnectivityWatch(const base::Context& ctx, const std::string& storeURL,
                          const ConnectivityWatchOptions& options = {});

// True when a HEAD request for `target` got any HTTP answer within 5 seconds.
bool probeReachable(const base::Context& ctx, const std::string& target,
                    const http::HttpClient& client = connectivityProbeClient());

// The URL that the watch probes: the store URL without its fragment when it parses as a URL,
// else the text unchanged.
std::string probeTarget(const std::string& storeURL);

}  // namespace vesk::provision
