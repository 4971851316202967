#include "http/unix_http.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <utility>

#include "base/context.hpp"
#include "base/file.hpp"
#include "base/text.hpp"
#include "http/http_response_reader.hpp"

namespace vesk::http {

using base::Error;
using base::fail;
using base::fail_wrap;
using base::iequals;
using base::Nanos;
using base::os_error;
using base::Result;
using base::saturating_add;
using base::Status;
using base::SteadyTime;

namespace {

using std::chrono::steady_clock;

// The time left until `deadline` in whole milliseconds, rounded up, for poll(2).
int millis_until(SteadyTime deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
}

struct HostAndTarget {
  std::string host;
  std::string target;  // path and query
};

// The host and the request target of an http URL: "http://localhost/v2/a?b#c" gives "localhost"
// and "/v2/a?b".
Result<HostAndTarget> split_http_url(std::string_view url) {
  if (std::ranges::any_of(url, [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f;
      })) {
    return fail("invalid character in URL");
  }
  constexpr std::string_view scheme = "http://";
  if (url.size() < scheme.size() || !iequals(url.substr(0, scheme.size()), scheme)) {
    return fail("only http URLs are sent on a unix socket");
  }
  url.remove_prefix(scheme.size());
  url = url.substr(0, url.find('#'));  // a fragment is never sent
  const std::size_t end = std::min(url.find('/'), url.find('?'));
  HostAndTarget out{.host = std::string(url.substr(0, end)), .target = "/"};
  if (out.host.empty()) return fail("missing host");
  if (out.host.find('@') != std::string::npos) return fail("user information in URL");
  if (end != std::string_view::npos) {
    const std::string_view rest = url.substr(end);
    out.target = rest.front() == '?' ? "/" + std::string(rest) : std::string(rest);
  }
  return out;
}

// The request line and headers, blank line included, as libcurl writes them for the same
// request: Host (the caller's own in its place), "Accept: */*" unless the caller gives an Accept
// header, then the caller's other headers in order ("Name:" alone for an empty value).
std::string request_head(const HttpRequest& request, const HostAndTarget& where) {
  const auto given = [&](std::string_view name) {
    return std::ranges::find_if(request.headers,
                                [&](const auto& h) { return iequals(h.first, name); });
  };
  const auto line = [](std::string_view name, std::string_view value) {
    return std::string(name) + ":" + (value.empty() ? "" : " " + std::string(value)) + "\r\n";
  };
  std::string head = request.method + " " + where.target + " HTTP/1.1\r\n";
  const auto host = given("host");
  head += line("Host", host != request.headers.end() ? std::string_view(host->second) : where.host);
  if (given("accept") == request.headers.end()) head += "Accept: */*\r\n";
  for (const auto& [name, value] : request.headers) {
    if (!iequals(name, "host")) head += line(name, value);
  }
  return head + "\r\n";
}

}  // namespace

// One exchange, from dialling the socket to the end of the body.
struct UnixHttpExchange {
  enum class Phase : std::uint8_t { headers, body };

  UnixHttpExchange(const UnixHttpOptions& options, std::string prefix, bool head_request)
      : what(std::move(prefix)),
        socket_path(options.socket_path),
        timeout(options.timeout),
        deadline(saturating_add(steady_clock::now(), options.timeout)),
        reader(options.max_body_bytes, head_request) {}
  UnixHttpExchange(const UnixHttpExchange&) = delete;
  UnixHttpExchange& operator=(const UnixHttpExchange&) = delete;
  ~UnixHttpExchange() {
    if (fd >= 0) (void)::close(fd);
  }

  Status dial();
  Status send_all(std::string_view bytes);
  Status pump(Phase phase);
  Error failure(Phase phase, const std::string& detail) const {
    return Error(what + (phase == Phase::body ? "read body: " : "") + detail);
  }
  // A failed system call on the socket, worded "<op> unix <path>: <strerror>".
  Error os_failure(Phase phase, std::string_view op, int errnum) const {
    return failure(phase, os_error(std::string(op) + " unix", socket_path, errnum).message());
  }
  Error timed_out(Phase phase) const {
    const std::string limit =
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()) +
        "ms";
    return Error::wrap(what +
                           (phase == Phase::body ? "read body: body not complete within " + limit
                                                 : "no response headers within " + limit) +
                           ": ",
                       kClientTimeout);
  }

  std::string what;  // `Get "http://...": `, the start of every error text
  std::string socket_path;
  Nanos timeout;
  SteadyTime deadline;
  int fd = -1;
  HttpResponseReader reader;
  bool body_taken = false;
};

Status UnixHttpExchange::dial() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.empty() || socket_path.size() >= sizeof address.sun_path) {
    return std::unexpected(os_failure(Phase::headers, "dial", EINVAL));
  }
  std::ranges::copy(socket_path, static_cast<char*>(address.sun_path));
  fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(os_failure(Phase::headers, "dial", errno));
  // connect(2) waits while the listener's backlog is full, for no longer than the send time-out.
  for (;;) {
    const auto left = std::max<long long>(
        1, std::chrono::duration_cast<std::chrono::microseconds>(deadline - steady_clock::now())
               .count());
    const timeval limit{.tv_sec = static_cast<time_t>(left / 1'000'000),
                        .tv_usec = static_cast<suseconds_t>(left % 1'000'000)};
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
    const int error = errno;
    if (error == EISCONN) break;  // an interrupted connect(2) went through after all
    if (steady_clock::now() >= deadline) return std::unexpected(timed_out(Phase::headers));
    if (error == EINTR || error == EAGAIN) continue;
    return std::unexpected(os_failure(Phase::headers, "dial", error));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {  // NOLINT(hicpp-signed-bitwise)
    return std::unexpected(os_failure(Phase::headers, "dial", errno));
  }
  return {};
}

Status UnixHttpExchange::send_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EAGAIN) {
      return std::unexpected(os_failure(Phase::headers, "write", error));
    }
    if (steady_clock::now() >= deadline) return std::unexpected(timed_out(Phase::headers));
    pollfd writable{.fd = fd, .events = POLLOUT, .revents = 0};
    (void)::poll(&writable, 1, millis_until(deadline));
  }
  return {};
}

Status UnixHttpExchange::pump(Phase phase) {
  std::array<char, 16384> buffer{};
  for (;;) {
    // The headers phase ends with the headers, even when what follows them is already broken:
    // that is the body's failure.
    if (phase == Phase::headers && reader.headers_done()) return {};
    if (const auto& why = reader.failure()) return std::unexpected(failure(phase, *why));
    if (reader.complete()) return {};
    if (steady_clock::now() >= deadline) return std::unexpected(timed_out(phase));
    pollfd readable{.fd = fd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&readable, 1, millis_until(deadline));
    if (ready <= 0) {
      if (ready < 0 && errno != EINTR) {
        return std::unexpected(os_failure(phase, "poll", errno));
      }
      continue;
    }
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n > 0) {
      reader.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    } else if (n == 0) {
      reader.feed_end();
    } else if (errno != EINTR && errno != EAGAIN) {
      return std::unexpected(os_failure(phase, "read", errno));
    }
  }
}

UnixHttpResponse::UnixHttpResponse(std::unique_ptr<UnixHttpExchange> exchange)
    : exchange_(std::move(exchange)) {}
UnixHttpResponse::UnixHttpResponse(UnixHttpResponse&&) noexcept = default;
UnixHttpResponse& UnixHttpResponse::operator=(UnixHttpResponse&&) noexcept = default;
UnixHttpResponse::~UnixHttpResponse() = default;

int UnixHttpResponse::status() const {
  return exchange_ ? exchange_->reader.status() : 0;
}

const HttpHeaders& UnixHttpResponse::headers() const {
  static const auto* none = new HttpHeaders();
  return exchange_ ? exchange_->reader.headers() : *none;
}

std::optional<std::string> UnixHttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers()) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

Result<std::string> UnixHttpResponse::read_body() {
  if (!exchange_ || exchange_->body_taken) return std::string();
  VESK_TRY(exchange_->pump(UnixHttpExchange::Phase::body));
  exchange_->body_taken = true;
  return std::exchange(exchange_->reader.body(), std::string());
}

Result<UnixHttpResponse> unix_http_send(const UnixHttpOptions& options,
                                        const HttpRequest& request) {
  const std::string what = request_label(request.method, request.url) + ": ";
  if (options.timeout <= Nanos::zero()) return fail(what + "no time limit");
  if (auto valid = validate_request_head(request); !valid) return fail_wrap(what, valid.error());
  if (request.method != "GET" && request.method != "HEAD") {
    return fail(what + "only GET and HEAD are sent on a unix socket without libcurl");
  }
  if (request.body)
    return fail(what + "a request body is not sent on a unix socket without libcurl");
  auto where = split_http_url(request.url);
  if (!where) return fail_wrap(what + "parse URL: ", where.error());

  auto exchange = std::make_unique<UnixHttpExchange>(options, what, request.method == "HEAD");
  VESK_TRY(exchange->dial());
  VESK_TRY(exchange->send_all(request_head(request, *where)));
  VESK_TRY(exchange->pump(UnixHttpExchange::Phase::headers));
  return UnixHttpResponse(std::move(exchange));
}

}  // namespace vesk::http
