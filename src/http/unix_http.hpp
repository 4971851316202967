#pragma once

// One HTTP/1.1 exchange on a unix socket, spoken by the program itself over the http_parser
// library rather than libcurl: for a caller that asks a single question at the program's start
// and should not pay for loading libcurl. Each request has a connection of its own, closed with
// its answer; no proxy, no redirects, no reuse, no request body. There is no cancellation: the
// time limit, which is required, bounds the whole exchange. Failures are worded as HttpClient's
// are (`Get "http://localhost/v2/…": dial unix /run/x.socket: Connection refused`).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "http/http_client.hpp"

namespace vesk::http {

// The empty member initialisers below let g++ 12 accept designated initialisers that leave
// members out (-Wmissing-field-initializers).
// NOLINTBEGIN(readability-redundant-member-init)
struct UnixHttpOptions {
  std::string socket_path{};
  // Limit for the whole exchange: connecting, sending and reading the whole body. Must be
  // positive.
  base::Nanos timeout{0};
  // The most bytes of a response body taken in; a longer body fails with "answer larger than
  // <limit>".
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
};
// NOLINTEND(readability-redundant-member-init)

struct UnixHttpExchange;

// An answer whose headers have arrived. Destroying it closes its connection.
class UnixHttpResponse {
 public:
  UnixHttpResponse(UnixHttpResponse&&) noexcept;
  UnixHttpResponse& operator=(UnixHttpResponse&&) noexcept;
  ~UnixHttpResponse();

  int status() const;
  // The response headers in the order received.
  const HttpHeaders& headers() const;
  // The value of the first header named `name` (compared without regard to case), if any.
  std::optional<std::string> header(std::string_view name) const;

  // Reads the rest of the body within the time limit. A second call returns empty text.
  base::Result<std::string> read_body();

 private:
  friend base::Result<UnixHttpResponse> unix_http_send(const UnixHttpOptions&, const HttpRequest&);
  explicit UnixHttpResponse(std::unique_ptr<UnixHttpExchange> exchange);
  std::unique_ptr<UnixHttpExchange> exchange_;
};

// Sends `request`, a GET or HEAD without a body to an http URL whose host is sent as Host (the
// socket is dialled whatever the URL names), on a new connection to `options.socket_path`, and
// waits for the answer's headers. Fails when the request cannot be sent this way, when the
// connection or the exchange fails, or when the time limit passes first.
base::Result<UnixHttpResponse> unix_http_send(const UnixHttpOptions& options,
                                              const HttpRequest& request);

}  // namespace vesk::http
