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

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace vesk::http {

// Wrapped by every failure that the client's own time limit caused: "Client.Timeout exceeded".
extern const base::Error kClientTimeout;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The empty member initialisers below let g++ 12 accept designated initialisers that leave
// members out (-Wmissing-field-initializers).
// NOLINTBEGIN(readability-redundant-member-init)
struct HttpRequest {
  std::string method{};  // "GET", "POST", "HEAD", ...
  std::string url{};     // absolute http or https URL
  HttpHeaders headers{};
  std::optional<std::string> body{};  // sent with Content-Length, never chunked
};

enum class FollowRedirects : std::uint8_t { no, yes };

// The default cap on a response body: far above any answer the program expects, far below what
// would strain a small device.
inline constexpr std::size_t kDefaultMaxBodyBytes = std::size_t{16} << 20U;

struct HttpClientOptions {
  // When set, every connection dials this unix socket whatever the URL names, and no proxy is
  // used. When empty, connections go over TCP, with proxies taken from the environment.
  std::string unix_socket_path{};
  // Limit for one whole exchange: connecting, sending and reading the whole body. Zero or less
  // means no limit beyond the caller's context.
  base::Nanos timeout{0};
  // Redirects are only ever followed to http and https URLs, and from an https URL only to
  // https: what a peer reached over verified TLS asks is never sent, or believed, in clear.
  FollowRedirects follow_redirects = FollowRedirects::no;
  // When set, the file of the certificates that a TLS peer's chain must lead to, in place of the
  // system's (libcurl's default).
  std::string ca_file{};
  // The most bytes of a response body that the client takes in. A longer body ends the exchange
  // with "answer larger than <limit>" rather than growing without end. Zero accepts no body.
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
};
// NOLINTEND(readability-redundant-member-init)

struct HttpTransfer;
struct HttpHandlePool;

// An answer whose headers have arrived. Destroying it without reading the body abandons the
// exchange (and the connection it used).
class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  // The status of the final answer, as libcurl read it from its status line.
  int status() const;

  // The response headers in the order received (of the final answer after redirects).
  const HttpHeaders& headers() const;

  // The value of the first header named `name` (compared without regard to case), if any.
  std::optional<std::string> header(std::string_view name) const;

  // Reads the rest of the body, bounded by the request's context and the client's time limit.
  // A second call returns empty text.
  base::Result<std::string> read_body();

 private:
  friend class HttpClient;
  explicit HttpResponse(std::unique_ptr<HttpTransfer> transfer);
  std::unique_ptr<HttpTransfer> transfer_;
};

// Sends requests; safe to use from many threads at once. Idle connections are kept and reused,
// except by requests other than GET and HEAD: those always open a connection of their own, so
// that a connection the peer closed while idle never makes libcurl send them a second time.
// Only http and https are spoken (only http on a unix socket).
// A client for the whole process belongs on the heap, never deleted, so that no static
// destructor pulls it away from threads still running at exit.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options);

  const HttpClientOptions& options() const { return options_; }

  // Sends `request` and waits for the response headers. Fails when the request is invalid, the
  // connection or the exchange fails, the context ends, or the time limit passes first.
  base::Result<HttpResponse> send(const base::Context& ctx, const HttpRequest& request) const;

 private:
  HttpClientOptions options_;
  std::shared_ptr<HttpHandlePool> pool_;
};

// Checks that `request` can be sent: a method token and an absolute http(s) URL with a host and
// no white space or control characters.
base::Status validate_request(const HttpRequest& request);

// The checks of validate_request that need no URL parser: a method token, header names that are
// tokens, header values without line breaks or NUL.
base::Status validate_request_head(const HttpRequest& request);

// How error texts name a request: its method in title case and its URL quoted, control
// characters escaped (`Get "http://localhost/v2/model/serial"`).
std::string request_label(std::string_view method, std::string_view url);

// Loads libcurl now, if no request has yet, and checks that the client can use it: it loads, is
// at least the version whose options the client sets, has every function the client calls and
// reaches unix sockets. The error names the library, what is wrong and the version needed
// ("libcurl.so.4: version 7.74.0 is older than 7.87.0, which this program needs").
base::Status load_libcurl();

// Whether libcurl's URL parser takes `url` as it stands; false too when libcurl cannot be loaded.
bool parses_as_url(const std::string& url);

}  // namespace vesk::http
