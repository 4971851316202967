#include "api/testing/fake_snapd.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace vesk::api::testing {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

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
std::size_t fill_until(int fd, std::string& buf, std::string_view delim, std::size_t from = 0) {
  for (;;) {
    if (auto pos = buf.find(delim, from); pos != std::string::npos) return pos;
    if (!fill(fd, buf, buf.size() + 1)) return std::string::npos;
  }
}

// Reads one request from `fd` (with `buf` holding bytes already read); false at end of stream.
bool read_request(int fd, std::string& buf, RecordedRequest& req) {
  const std::size_t head_end = fill_until(fd, buf, "\r\n\r\n");
  if (head_end == std::string::npos) return false;
  const std::string head = buf.substr(0, head_end);
  buf.erase(0, head_end + 4);

  std::size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const auto sp1 = request_line.find(' ');
  const auto sp2 = request_line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  req.method = request_line.substr(0, sp1);
  req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  const auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  req.query = q == std::string::npos ? "" : req.target.substr(q + 1);

  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string_view line = std::string_view(head).substr(
        start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    req.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                             std::string(trim(line.substr(colon + 1))));
  }

  if (auto te = req.header("Transfer-Encoding"); te && iequals(*te, "chunked")) {
    req.chunked = true;
    for (;;) {
      const std::size_t size_end = fill_until(fd, buf, "\r\n");
      if (size_end == std::string::npos) return false;
      const std::size_t size = std::strtoul(buf.substr(0, size_end).c_str(), nullptr, 16);
      buf.erase(0, size_end + 2);
      if (!fill(fd, buf, size + 2)) return false;
      req.body += buf.substr(0, size);
      buf.erase(0, size + 2);
      if (size == 0) break;
    }
  } else if (auto length = req.header("Content-Length")) {
    const std::size_t size = std::strtoul(length->c_str(), nullptr, 10);
    if (!fill(fd, buf, size)) return false;
    req.body = buf.substr(0, size);
    buf.erase(0, size);
  }
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 202:
      return "Accepted";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

std::string head_of(const FakeAnswer& a, std::size_t content_length) {
  std::string head = "HTTP/1.1 " + std::to_string(a.status) + " " + reason(a.status) + "\r\n";
  bool has_length = false;
  for (const auto& [name, value] : a.headers) {
    has_length = has_length || iequals(name, "Content-Length");
    head.append(name).append(": ").append(value).append("\r\n");
  }
  if (!has_length) head += "Content-Length: " + std::to_string(content_length) + "\r\n";
  return head + "\r\n";
}

}  // namespace

FakeAnswer json_answer(int status, std::string body) {
  FakeAnswer a;
  a.status = status;
  a.headers = {{"Content-Type", "application/json"}};
  a.body = std::move(body);
  return a;
}

FakeAnswer sync_answer(const std::string& result_json) {
  return json_answer(
      200, R"({"type":"sync","status-code":200,"status":"OK","result":)" + result_json + "}");
}

FakeAnswer error_answer(int status, const std::string& message) {
  std::string escaped;
  for (const char c : message) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return json_answer(status, R"({"type":"error","status-code":)" + std::to_string(status) +
                                 R"(,"status":")" + reason(status) + R"(","result":{"message":")" +
                                 escaped + R"(","kind":""}})");
}

FakeAnswer text_answer(int status, std::string body, std::string content_type) {
  FakeAnswer a;
  a.status = status;
  a.headers = {{"Content-Type", std::move(content_type)}};
  a.body = std::move(body);
  return a;
}

FakeAnswer stalled_answer(int status, std::string body_start, std::size_t declared_length) {
  FakeAnswer a = json_answer(status, std::move(body_start));
  a.mode = FakeAnswer::Mode::stall_after_headers;
  a.headers.emplace_back("Content-Length", std::to_string(declared_length));
  return a;
}

FakeAnswer never_answer() {
  FakeAnswer a;
  a.mode = FakeAnswer::Mode::never_answer;
  return a;
}

FakeAnswer close_without_answer() {
  FakeAnswer a;
  a.mode = FakeAnswer::Mode::close_without_answer;
  return a;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

FakeSnapd::FakeSnapd() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-fake-snapd-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  socket_path_ = dir_ + "/snapd.socket";

  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path_.c_str(), sizeof addr.sun_path - 1);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("cannot listen on " + socket_path_ + ": " +
                             std::generic_category().message(errno));
  }
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeSnapd::~FakeSnapd() {
  std::vector<std::thread> threads;
  {
    const std::lock_guard lock(mu_);
    stopping_ = true;
    for (const int fd : connection_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  {
    const std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  for (const int fd : connection_fds_) ::close(fd);
  ::close(listen_fd_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void FakeSnapd::on(const std::string& method, const std::string& target, FakeAnswer answer) {
  on(method, target,
     Handler([answer = std::move(answer)](const RecordedRequest&) { return answer; }));
}

void FakeSnapd::on(const std::string& method, const std::string& target, Handler handler) {
  const std::lock_guard lock(mu_);
  routes_[method + " " + target] = std::move(handler);
}

std::vector<RecordedRequest> FakeSnapd::requests() const {
  const std::lock_guard lock(mu_);
  return requests_;
}

bool FakeSnapd::wait_for_requests(std::size_t n, Nanos timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

FakeSnapd::Handler FakeSnapd::route_for(const RecordedRequest& request) const {
  const std::lock_guard lock(mu_);
  if (auto it = routes_.find(request.method + " " + request.target); it != routes_.end()) {
    return it->second;
  }
  if (auto it = routes_.find(request.method + " " + request.path); it != routes_.end()) {
    return it->second;
  }
  return [](const RecordedRequest&) { return error_answer(404, "not found"); };
}

void FakeSnapd::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    const std::lock_guard lock(mu_);
    connection_fds_.push_back(fd);
    if (stopping_) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    const int connection = ++connections_;
    threads_.emplace_back([this, fd, connection] { serve(fd, connection); });
  }
}

void FakeSnapd::serve(int fd, int connection) {
  std::string buf;
  for (;;) {
    RecordedRequest request;
    if (!read_request(fd, buf, request)) break;
    request.connection = connection;
    const Handler handler = route_for(request);
    const FakeAnswer reply = handler(request);
    {
      const std::lock_guard lock(mu_);
      requests_.push_back(request);
    }
    cv_.notify_all();
    if (!answer(fd, reply)) break;
  }
  ::shutdown(fd, SHUT_RDWR);
}

// Plays one answer; false when the connection is to end.
bool FakeSnapd::answer(int fd, const FakeAnswer& a) {
  {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, a.delay, [&] { return stopping_; })) return false;
  }
  switch (a.mode) {
    case FakeAnswer::Mode::close_without_answer:
      return false;
    case FakeAnswer::Mode::never_answer:
      wait_for_shutdown();
      return false;
    case FakeAnswer::Mode::raw:
      (void)write_all(fd, a.body);
      return false;
    case FakeAnswer::Mode::stall_after_headers:
      if (write_all(fd, head_of(a, a.body.size())) && write_all(fd, a.body)) wait_for_shutdown();
      return false;
    case FakeAnswer::Mode::answer:
      break;
  }
  if (a.body_delay > Nanos::zero()) {
    if (!write_all(fd, head_of(a, a.body.size()))) return false;
    {
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, a.body_delay, [&] { return stopping_; })) return false;
    }
    return write_all(fd, a.body);
  }
  // Headers and body in one write, as a server usually sends a small answer.
  return write_all(fd, head_of(a, a.body.size()) + a.body);
}

void FakeSnapd::wait_for_shutdown() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stopping_; });
}

}  // namespace vesk::api::testing
