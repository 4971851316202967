/*
 * Runs a scripted HTTP server whose every connection has its own thread in serve: read a request,
 * ask the handler for an answer, record the request, play the answer, and repeat until one step
 * ends the connection. Bytes read beyond one request stay in that connection's buffer for the
 * next. The mutex guards the record, the index counter and the stop flag, while one condition
 * variable wakes both tests waiting for requests and answers being delayed or held.
 */
#include "http/testing/http_peer.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/text.hpp"

namespace vesk::http::testing {

using base::iequals;
using base::Nanos;
using base::trim;
using base::testing::TempDir;

namespace {

// Reads from `fd` into `buf` until it holds at least `want` bytes; false on end or error.
bool fill(int fd, std::string& buf, std::size_t want) {
  char chunk[16384];
  while (buf.size() < want) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until `buf` contains `delim`; returns its position, or npos on end or error.
std::size_t fill_until(int fd, std::string& buf, std::string_view delim) {
  for (;;) {
    if (auto pos = buf.find(delim); pos != std::string::npos) return pos;
    // Asking for one byte more than is held makes any received piece enough to search again. What
    // arrives after the delimiter stays in `buf`.
    if (!fill(fd, buf, buf.size() + 1)) return std::string::npos;
  }
}

// Takes the request line and headers of `head` into `req`; false when there is no request line.
bool parse_head(const std::string& head, ReceivedRequest& req) {
  std::size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const auto sp1 = request_line.find(' ');
  const auto sp2 = request_line.rfind(' ');
  // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4. A
  // line with a single space finds the same one twice and is refused.
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  req.method = request_line.substr(0, sp1);
  req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  const auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  req.query = q == std::string::npos ? "" : req.target.substr(q + 1);

  // `line_end` is the break before the next header. The head comes without its blank line, so the
  // last header has no break after it, and the npos found there ends the loop once that header is
  // taken.
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string_view line = std::string_view(head).substr(
        start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    req.headers.emplace_back(std::string(trim(line.substr(0, colon), " \t")),
                             std::string(trim(line.substr(colon + 1), " \t")));
  }
  return true;
}

// Reads the body that the headers of `req` announce; false at end of stream.
bool read_body(int fd, std::string& buf, ReceivedRequest& req) {
  if (auto te = req.header("Transfer-Encoding"); te && iequals(*te, "chunked")) {
    req.chunked = true;
    for (;;) {
      const std::size_t size_end = fill_until(fd, buf, "\r\n");
      if (size_end == std::string::npos) return false;
      // strtoul stops at the first character that is no hex digit, so a chunk extension is passed
      // over: "1a;x=1" gives 26.
      const std::size_t size = std::strtoul(buf.substr(0, size_end).c_str(), nullptr, 16);
      buf.erase(0, size_end + 2);
      // The 2 extra bytes are the line break that follows a chunk's data; left in `buf`, they
      // would be read as the next size line.
      if (!fill(fd, buf, size + 2)) return false;
      req.body += buf.substr(0, size);
      buf.erase(0, size + 2);
      if (size == 0) return true;
    }
  }
  if (auto length = req.header("Content-Length")) {
    const std::size_t size = std::strtoul(length->c_str(), nullptr, 10);
    if (!fill(fd, buf, size)) return false;
    req.body = buf.substr(0, size);
    buf.erase(0, size);
  }
  return true;
}

// Reads one request from `fd` (with `buf` holding bytes already read); false at end of stream.
bool read_request(int fd, std::string& buf, ReceivedRequest& req) {
  const std::size_t head_end = fill_until(fd, buf, "\r\n\r\n");
  if (head_end == std::string::npos) return false;
  req.head = buf.substr(0, head_end + 4);
  buf.erase(0, head_end + 4);
  // parse_head gets the head up to `head_end`, without the blank line, while `req.head` keeps it.
  if (!parse_head(req.head.substr(0, head_end), req) || !read_body(fd, buf, req)) return false;
  req.at = std::chrono::steady_clock::now();
  return true;
}

}  // namespace

std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

bool ReceivedRequest::head_contains(std::string_view text) const {
  return head.find(text) != std::string::npos;
}

// Members are initialised in the order they are declared, so the path is made from a directory
// that already exists, and the server comes last because a connection may call serve before this
// constructor returns.
HttpPeer::HttpPeer(Handler handler, Transport transport, std::string_view socket_name)
    : handler_(std::move(handler)),
      dir_(transport == Transport::unix_socket ? std::make_unique<TempDir>("vesk-http-peer")
                                               : nullptr),
      socket_path_(dir_ ? *dir_ / socket_name : std::string()),
      server_(socket_path_, [this](int fd, int connection) { serve(fd, connection); }) {}

HttpPeer::~HttpPeer() {
  {
    // The flag is set under the lock so that a waiter cannot test it, miss the notification and
    // then sleep on. The waiters must wake before server_.stop(), which joins their threads.
    const std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();  // held connections and stalled answers
  server_.stop();
}

std::string HttpPeer::url(std::string_view path) const {
  if (port() == 0) return "http://localhost" + std::string(path);
  return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

std::vector<ReceivedRequest> HttpPeer::requests() const {
  const std::lock_guard lock(mu_);
  return requests_;
}

bool HttpPeer::wait_for_requests(std::size_t n, Nanos timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void HttpPeer::serve(int fd, int connection) {
  std::string buf;
  for (int on_connection = 1;; ++on_connection) {
    ReceivedRequest request;
    if (!read_request(fd, buf, request)) break;
    request.connection = connection;
    request.on_connection = on_connection;
    {
      const std::lock_guard lock(mu_);
      // The index is taken before the handler runs, since in_turn chooses by it. Concurrent
      // requests thus get distinct indexes, though a slower handler may have its request recorded
      // after a later one.
      request.index = next_index_++;
    }
    // Called without the lock, so a handler may take its time or call requests() without blocking
    // the other connections.
    const HttpAnswer answer = handler_(request);
    {
      const std::lock_guard lock(mu_);
      // Recorded before the answer is played: a client that has its answer can count on finding
      // its request here.
      requests_.push_back(std::move(request));
    }
    cv_.notify_all();
    if (!play(fd, answer)) break;
  }
  ::shutdown(fd, SHUT_RDWR);
}

// Waits `time`; false when the peer began to shut down first.
bool HttpPeer::pause(Nanos time) {
  std::unique_lock lock(mu_);
  // wait_for returns the flag's value, hence the negation. A zero time does not sleep but still
  // reports a stop.
  return !cv_.wait_for(lock, time, [&] { return stopping_; });
}

// Plays one answer; false when the connection is to end.
bool HttpPeer::play(int fd, const HttpAnswer& a) {
  if (!pause(a.delay)) return false;
  bool written = false;
  if (a.raw) {
    // An empty `raw` sends nothing and counts as written, so hang_up and silence go on to the
    // switch below.
    written = send_all(fd, *a.raw);
  } else if (a.body_delay > Nanos::zero()) {
    written = send_all(fd, answer_head(a)) && pause(a.body_delay) && send_all(fd, a.body);
  } else {
    // Headers and body in one write, as a server usually sends a small answer.
    written = send_all(fd, answer_head(a) + a.body);
  }
  // Ends only when a send fails, because the client has gone or the server's stop() has shut the
  // socket down; such an answer never reaches `after`.
  if (!a.repeat.empty()) {
    while (written) written = send_all(fd, a.repeat);
  }
  if (!written) return false;
  switch (a.after) {
    case AfterAnswer::keep_alive:
      return true;
    case AfterAnswer::hold: {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_; });
      return false;
    }
    case AfterAnswer::close:
      return false;
  }
  return false;
}

HttpPeer::Handler in_turn(std::vector<HttpAnswer> answers) {
  return [answers = std::move(answers)](const ReceivedRequest& request) {
    // With two answers, requests 0, 1 and 5 get answers 0, 1 and 1. The list must hold at least
    // one, as size() - 1 names the last.
    return answers[std::min(request.index, answers.size() - 1)];
  };
}

}  // namespace vesk::http::testing
