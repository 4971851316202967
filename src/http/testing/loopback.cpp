/*
 * Makes loopback TCP ports and unix socket paths that refuse clients, by binding a socket and
 * never calling listen on it. Failures are reported to the running test, and the caller still gets
 * a value back.
 */
#include "http/testing/loopback.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.hpp"

namespace vesk::http::testing {

int refusing_loopback_port() {
  const base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    ADD_FAILURE() << "socket: errno " << errno;
    return 0;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  // The port in `addr` is 0, which lets the kernel choose a free one; getsockname then writes the
  // chosen number over it.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  } else {
    ADD_FAILURE() << "bind: errno " << errno;
  }
  return port;
}

std::string refusing_unix_socket(const std::string& path) {
  const base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    ADD_FAILURE() << "socket: errno " << errno;
    return path;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as the array is refused too: copy() adds no terminator, so a zero byte of
  // `addr` must remain after it.
  if (path.size() >= sizeof addr.sun_path) {
    ADD_FAILURE() << "socket path too long: " << path;
  } else {
    path.copy(static_cast<char*>(addr.sun_path), path.size());
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "bind " << path << ": errno " << errno;
    }
  }
  return path;
}

}  // namespace vesk::http::testing
