#pragma once

// What the program's two ways of speaking HTTP share: the request, the options of an exchange,
// the checks made before one is sent, and the one answer type, whose failures are worded here
// for both. HttpClient (http_client.hpp, over libcurl) speaks to snapd and the store;
// unix_http_send (unix_http.hpp, without libcurl) asks one question on a unix socket at the
// program's start. Each fetches an answer's head itself and leaves its body to a source of its
// own behind HttpResponse, so that a caller cannot tell which of the two asked.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"

namespace vesk::http {

// Wrapped by every failure that an exchange's own time limit caused: "Client.Timeout exceeded".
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

struct HttpOptions {
  // When set, every connection dials this unix socket whatever the URL names, and no proxy is
  // used. When empty, connections go over TCP, with proxies taken from the environment (only
  // HttpClient speaks TCP).
  std::string unix_socket_path{};
  // Limit for one whole exchange: connecting, sending and reading the whole body. Zero or less
  // means no limit beyond the caller's context; unix_http_send, which takes no context, sends
  // nothing without one.
  base::Nanos timeout{0};
  // Redirects are only ever followed to http and https URLs, and from an https URL only to
  // https: what a peer reached over verified TLS asks is never sent, or believed, in clear.
  // Only HttpClient follows them; to unix_http_send a redirect is the answer.
  FollowRedirects follow_redirects = FollowRedirects::no;
  // When set, the file of the certificates that a TLS peer's chain must lead to, in place of the
  // system's (libcurl's default); only HttpClient speaks TLS.
  std::string ca_file{};
  // The most bytes of a response body that the exchange takes in. A longer body ends it with
  // "answer larger than <limit>" rather than growing without end. Zero accepts no body.
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
};
// NOLINTEND(readability-redundant-member-init)

// The checks of a request that need no URL parser: a method token, header names that are
// tokens, header values without line breaks or NUL.
base::Status validate_request_head(const HttpRequest& request);

// The check of a URL's bytes that comes before parsing it: no white space, control character or
// DEL ("invalid character in URL").
base::Status validate_url_bytes(std::string_view url);

// How error texts name a request: its method in title case and its URL quoted, control
// characters escaped (`Get "http://localhost/v2/model/serial"`).
std::string request_label(std::string_view method, std::string_view url);

// The step of an exchange in which a failure is met: before the answer's headers are all in, or
// while reading its body.
enum class HttpPhase : std::uint8_t { headers, body };

// How the failures of one exchange are worded: the request's label first
// (`Get "http://localhost/v2/model/serial": `), then "read body: " for one met in the body, then
// what went wrong.
class ExchangeErrors {
 public:
  explicit ExchangeErrors(const HttpRequest& request);

  // `Get "http://…": `, the start of every error text.
  const std::string& prefix() const { return prefix_; }
  // "<prefix>[read body: ]<detail>".
  base::Error failure(HttpPhase phase, std::string_view detail) const;
  // "<prefix>[read body: ]<cause>", with `cause` kept for is().
  base::Error wrapped(HttpPhase phase, const base::Error& cause) const;
  // The exchange's own time limit `limit` passed: "<prefix>no response headers within 300ms: "
  // or "<prefix>read body: body not complete within 300ms: ", wrapping kClientTimeout.
  base::Error timed_out(HttpPhase phase, base::Nanos limit) const;

 private:
  std::string prefix_;
};

// The body of an answer whose headers are in, read by the transport that fetched them.
// Destroying it abandons the exchange.
class HttpBody {
 public:
  HttpBody() = default;
  HttpBody(const HttpBody&) = delete;
  HttpBody& operator=(const HttpBody&) = delete;
  HttpBody(HttpBody&&) = delete;
  HttpBody& operator=(HttpBody&&) = delete;
  virtual ~HttpBody() = default;

  // Reads the rest of the body within the exchange's limits. Once it has been read, empty text.
  virtual base::Result<std::string> read() = 0;
};

// An answer whose headers have arrived. Destroying it without reading the body abandons the
// exchange (and the connection it used).
class HttpResponse {
 public:
  HttpResponse(int status, HttpHeaders headers, std::unique_ptr<HttpBody> body);
  HttpResponse(HttpResponse&& other) noexcept;
  HttpResponse& operator=(HttpResponse&& other) noexcept;
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;
  ~HttpResponse();

  // The status of the final answer.
  int status() const { return status_; }

  // The response headers in the order received (of the final answer after redirects).
  const HttpHeaders& headers() const { return headers_; }

  // The value of the first header named `name` (compared without regard to case), if any.
  std::optional<std::string> header(std::string_view name) const;

  // Reads the rest of the body, bounded by the exchange's limits. A second call returns empty
  // text.
  base::Result<std::string> read_body();

 private:
  int status_;
  HttpHeaders headers_;
  std::unique_ptr<HttpBody> body_;
};

}  // namespace vesk::http
