/*
 * Accepts stream connections on one thread and serves each on a thread of its own. Descriptors are
 * kept in a shared list until stop(), which shuts them down to wake blocked threads, joins those
 * threads and only then closes anything. The mutex makes stopping and adding a connection exclude
 * each other.
 */
#include "http/testing/stream_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace vesk::http::testing {

namespace {

// Throws why the listening socket cannot be had (errno), which the unwinding closes.
[[noreturn]] void fail_listen(const std::string& where) {
  // Saved first, as building the message may itself change errno.
  const int err = errno;
  throw std::runtime_error("cannot listen on " + where + ": " +
                           std::generic_category().message(err));
}

// A stream socket bound to `path`, listening; throws when it cannot.
base::UniqueFd listen_unix(const std::string& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 64) != 0) {
    fail_listen(path);
  }
  return fd;
}

// A TCP socket listening on a free port of 127.0.0.1 (its number in `port`); throws when it
// cannot.
base::UniqueFd listen_loopback(int& port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::listen(fd.get(), 64) != 0) {
    fail_listen("127.0.0.1");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

StreamServer::StreamServer(const std::string& socket_path, Serve serve)
    : serve_(std::move(serve)),
      listen_fd_(socket_path.empty() ? listen_loopback(port_) : listen_unix(socket_path)) {
  // Started in the body, once the listening socket exists; when listening throws, there is no
  // thread to join.
  acceptor_ = std::thread([this] { accept_loop(); });
}

StreamServer::~StreamServer() {
  stop();
}

bool StreamServer::track(int fd) {
  const std::lock_guard lock(mu_);
  fds_.emplace_back(fd);
  // stop() may already have gone through the list, so a late descriptor is shut down here. It
  // stays in the list even when the result is false.
  if (stopping_) ::shutdown(fd, SHUT_RDWR);
  return !stopping_;
}

void StreamServer::stop() {
  {
    const std::lock_guard lock(mu_);
    // Lets the destructor follow an explicit stop() without joining twice.
    if (stopping_) return;
    stopping_ = true;
    for (const base::UniqueFd& fd : fds_) ::shutdown(fd.get(), SHUT_RDWR);
  }
  ::shutdown(listen_fd_.get(), SHUT_RDWR);
  // The acceptor ends first, so no thread can be added after the swap below.
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    const std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  // Joined without the lock, which a serving thread may still need for track().
  for (auto& t : threads) t.join();
  // Closed only now: an earlier close could let the system reuse a number that a thread was still
  // using.
  fds_.clear();
  listen_fd_.reset();
}

void StreamServer::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call or a client that left before being accepted is no reason to end; other
      // errors are, including the one that follows the shutdown in stop().
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    const std::lock_guard lock(mu_);
    // The descriptor stays open after its serve function returns, so that function must shut it
    // down itself if the client is to see the end.
    fds_.emplace_back(fd);
    if (stopping_) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    const int connection = ++connections_;
    threads_.emplace_back([this, fd, connection] { serve_(fd, connection); });
  }
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would kill the process. A send may take only part of the data; the loop sends the rest.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace vesk::http::testing
