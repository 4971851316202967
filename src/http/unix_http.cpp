/*
 * Sends a GET or HEAD on a unix socket and returns once the headers are in, with the body still to
 * be read. unix_http_send() refuses unsuitable requests before it opens a socket, then runs
 * dial(), send_all() and pump() in that order on one UnixHttpExchange. That object becomes the
 * response's body and keeps the socket and the parser, so read() resumes pump() where the headers
 * left off. The deadline set at construction covers these steps together, including time the
 * caller spends before reading the body.
 */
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
#include <memory>
#include <utility>

#include "base/context.hpp"
#include "base/file.hpp"
#include "base/poll_timeout.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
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

struct HostAndTarget {
  // Keeps a port if the URL has one, as in "other.example:8080", since it goes into the Host
  // header as it stands.
  std::string host;
  std::string target;  // path and query
};

// The host and the request target of an http URL: "http://localhost/v2/a?b#c" gives "localhost"
// and "/v2/a?b".
Result<HostAndTarget> split_http_url(std::string_view url) {
  VESK_TRY(validate_url_bytes(url));
  constexpr std::string_view scheme = "http://";
  if (url.size() < scheme.size() || !iequals(url.substr(0, scheme.size()), scheme)) {
    return fail("only http URLs are sent on a unix socket");
  }
  url.remove_prefix(scheme.size());
  url = url.substr(0, url.find('#'));  // a fragment is never sent
  // npos is the largest value of its type, so the minimum is whichever delimiter comes first, or
  // npos when there is neither. For "localhost?q" find('/') gives npos and find('?') gives 9: the
  // host is "localhost" and the target becomes "/?q".
  const std::size_t end = std::min(url.find('/'), url.find('?'));
  HostAndTarget out{.host = std::string(url.substr(0, end)), .target = "/"};
  if (out.host.empty()) return fail("missing host");
  // The search covers just the part before the path or query, so an '@' further on is accepted.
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
  // If the caller gave several Host headers, the first supplies the value, and the loop below
  // skips them all, so one Host line goes out.
  head += line("Host", host != request.headers.end() ? std::string_view(host->second) : where.host);
  if (given("accept") == request.headers.end()) head += "Accept: */*\r\n";
  for (const auto& [name, value] : request.headers) {
    if (!iequals(name, "host")) head += line(name, value);
  }
  return head + "\r\n";
}

}  // namespace

// One exchange, from dialling the socket to the end of the body, which it reads as the body of
// the HttpResponse that unix_http_send returns.
struct UnixHttpExchange final : HttpBody {
  using Phase = HttpPhase;

  UnixHttpExchange(const HttpOptions& options, const HttpRequest& request, ExchangeErrors words)
      : errors(std::move(words)),
        socket_path(options.unix_socket_path),
        timeout(options.timeout),
        deadline(saturating_add(steady_clock::now(), options.timeout)),
        reader(options.max_body_bytes, request.method == "HEAD") {}

  Status dial();
  Status send_all(std::string_view bytes);
  Status pump(Phase phase);
  Result<std::string> read() override;
  // A failed system call on the socket, worded "<op> unix <path>: <strerror>".
  Error os_failure(Phase phase, std::string_view op, int errnum) const {
    return errors.failure(phase,
                          os_error(std::string(op) + " unix", socket_path, errnum).message());
  }
  Error timed_out(Phase phase) const { return errors.timed_out(phase, timeout); }

  ExchangeErrors errors;
  std::string socket_path;
  Nanos timeout;
  SteadyTime deadline;
  base::UniqueFd fd;
  HttpResponseReader reader;
  // Set once read() has handed the body over; later reads then return an empty string without
  // touching the socket.
  bool body_taken = false;
};

Status UnixHttpExchange::dial() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path as long as sun_path is refused as well, which leaves at least one zero byte of the
  // cleared address after the copied path.
  if (socket_path.empty() || socket_path.size() >= sizeof address.sun_path) {
    return std::unexpected(os_failure(Phase::headers, "dial", EINVAL));
  }
  std::ranges::copy(socket_path, static_cast<char*>(address.sun_path));
  fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(os_failure(Phase::headers, "dial", errno));
  // connect(2) waits while the listener's backlog is full, for no longer than the send time-out.
  for (;;) {
    // Recomputed on each pass, so a retry gets what is left of the limit and not a fresh one. The
    // floor of 1 microsecond matters because a zero SO_SNDTIMEO means no time-out at all. With 1.5
    // s left, `left` is 1500000, which gives tv_sec 1 and tv_usec 500000.
    const auto left = std::max<long long>(
        1, std::chrono::duration_cast<std::chrono::microseconds>(deadline - steady_clock::now())
               .count());
    const timeval limit{.tv_sec = static_cast<time_t>(left / 1'000'000),
                        .tv_usec = static_cast<suseconds_t>(left % 1'000'000)};
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      break;
    }
    const int error = errno;
    if (error == EISCONN) break;  // an interrupted connect(2) went through after all
    // Tested before the retry below, so that repeated EINTR or EAGAIN, the latter being what an
    // expired send time-out gives, cannot keep the loop going past the deadline.
    if (steady_clock::now() >= deadline) return std::unexpected(timed_out(Phase::headers));
    if (error == EINTR || error == EAGAIN) continue;
    return std::unexpected(os_failure(Phase::headers, "dial", error));
  }
  // The socket blocks until here so that connect(2) can wait for room in the backlog. From now on
  // send(2) and recv(2) return EAGAIN instead, and the waiting is done in poll(2) against the
  // deadline.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // NOLINTNEXTLINE(hicpp-signed-bitwise): the flags of fcntl(2)
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return std::unexpected(os_failure(Phase::headers, "dial", errno));
  }
  return {};
}

Status UnixHttpExchange::send_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // send(2) may take part of the bytes; the loop goes on with the rest. MSG_NOSIGNAL turns a
    // peer that has gone into an EPIPE error, reported as a "write" failure, instead of a SIGPIPE.
    const ssize_t n = ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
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
    // The result of poll(2) can be ignored: the next send(2) shows whether there is room or an
    // error, and after a time-out it gives EAGAIN again and the deadline test ends the loop.
    pollfd writable{.fd = fd.get(), .events = POLLOUT, .revents = 0};
    (void)::poll(&writable, 1, base::poll_timeout_until(deadline));
  }
  return {};
}

// Feeds the reader from the socket until `phase` is done. Each pass first asks the reader where it
// stands, so bytes that arrived with the headers count for the body before more are awaited, and
// an answer that is already complete succeeds even if the deadline has since passed.
Status UnixHttpExchange::pump(Phase phase) {
  std::array<char, 16384> buffer{};
  for (;;) {
    // The headers phase ends with the headers, even when what follows them is already broken:
    // that is the body's failure.
    if (phase == Phase::headers && reader.headers_done()) return {};
    if (const auto& why = reader.failure()) return std::unexpected(errors.failure(phase, *why));
    if (reader.complete()) return {};
    if (steady_clock::now() >= deadline) return std::unexpected(timed_out(phase));
    pollfd readable{.fd = fd.get(), .events = POLLIN, .revents = 0};
    const int ready = ::poll(&readable, 1, base::poll_timeout_until(deadline));
    if (ready <= 0) {
      if (ready < 0 && errno != EINTR) {
        return std::unexpected(os_failure(phase, "poll", errno));
      }
      // After a time-out or a signal, the top of the loop decides whether the deadline has passed.
      continue;
    }
    const ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (n > 0) {
      reader.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    } else if (n == 0) {
      // The end of the connection is not an error by itself: it completes an HTTP/1.0 answer
      // without a length, but cuts short one that declared more bytes. The reader tells these
      // apart, and the next pass acts on its verdict.
      reader.feed_end();
    } else if (errno != EINTR && errno != EAGAIN) {
      return std::unexpected(os_failure(phase, "read", errno));
    }
  }
}

Result<std::string> UnixHttpExchange::read() {
  if (body_taken) return std::string();
  VESK_TRY(pump(Phase::body));
  // Set after pump() succeeds, so a failed read does not make the next one look like the plain end
  // of the body.
  body_taken = true;
  return std::exchange(reader.body(), std::string());
}

Result<HttpResponse> unix_http_send(const HttpOptions& options, const HttpRequest& request) {
  const ExchangeErrors errors(request);
  const auto refuse = [&](std::string_view why) {
    return std::unexpected(errors.failure(HttpPhase::headers, why));
  };
  // Without a positive limit the deadline would already have passed, and the caller would see a
  // time-out instead of the real reason.
  if (options.timeout <= Nanos::zero()) return refuse("no time limit");
  if (auto valid = validate_request_head(request); !valid) {
    return std::unexpected(errors.wrapped(HttpPhase::headers, valid.error()));
  }
  if (request.method != "GET" && request.method != "HEAD") {
    return refuse("only GET and HEAD are sent on a unix socket without libcurl");
  }
  // Tests whether a body is present, not how long it is, so one without bytes is refused too.
  if (request.body) return refuse("a request body is not sent on a unix socket without libcurl");
  auto where = split_http_url(request.url);
  if (!where) return fail_wrap(errors.prefix() + "parse URL: ", where.error());

  auto exchange = std::make_unique<UnixHttpExchange>(options, request, errors);
  // An early return from here on destroys `exchange`, and with it the descriptor.
  VESK_TRY(exchange->dial());
  VESK_TRY(exchange->send_all(request_head(request, *where)));
  VESK_TRY(exchange->pump(HttpPhase::headers));
  // Status and headers are taken out before the return, because the order in which the
  // constructor's arguments are evaluated is unspecified and `exchange` may be empty by the time
  // another one would use it.
  const int status = exchange->reader.status();
  HttpHeaders headers = exchange->reader.take_headers();
  return HttpResponse(status, std::move(headers), std::move(exchange));
}

}  // namespace vesk::http
