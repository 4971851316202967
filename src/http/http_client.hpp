#pragma once

// The program's HTTP client, over libcurl: to snapd on its unix socket and to the store over
// TCP. A request returns as soon as the response headers are in; the body is read in a separate
// step, so a caller can tell a failure before the answer from one while reading it, and can drop
// an answer without reading its body. The caller's context ends a request at once, and a
// per-client time limit bounds the whole exchange, body included.
//
// libcurl is loaded by the first request (dlopen of libcurl.so.4) or by load_libcurl, not at the
// program's start, so that a run that never needs it never maps it and the dozens of libraries it
// brings; when it cannot be loaded or cannot serve, every request fails and says why.

#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "http/http.hpp"

namespace vesk::http {

struct HttpHandlePool;

// Sends requests; safe to use from many threads at once. Idle connections are kept and reused,
// except by requests other than GET and HEAD: those always open a connection of their own, so
// that a connection the peer closed while idle never makes libcurl send them a second time.
// Only http and https are spoken (only http on a unix socket).
// A client for the whole process belongs on the heap, never deleted, so that no static
// destructor pulls it away from threads still running at exit.
class HttpClient {
 public:
  explicit HttpClient(HttpOptions options);

  const HttpOptions& options() const { return options_; }

  // Sends `request` and waits for the response headers. Fails when the request is invalid, the
  // connection or the exchange fails, the context ends, or the time limit passes first.
  base::Result<HttpResponse> send(const base::Context& ctx, const HttpRequest& request) const;

 private:
  HttpOptions options_;
  std::shared_ptr<HttpHandlePool> pool_;
};

// Checks that `request` can be sent: a method token and an absolute http(s) URL with a host and
// no white space or control characters.
base::Status validate_request(const HttpRequest& request);

// Loads libcurl now, if no request has yet, and checks that the client can use it: it loads, is
// at least the version whose options the client sets, has every function the client calls and
// reaches unix sockets. The error names the library, what is wrong and the version needed
// ("libcurl.so.4: version 7.74.0 is older than 7.87.0, which this program needs").
base::Status load_libcurl();

// Whether libcurl's URL parser takes `url` as it stands; false too when libcurl cannot be loaded.
bool parses_as_url(const std::string& url);

}  // namespace vesk::http
