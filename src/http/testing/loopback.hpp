#pragma once

// Loopback ports and unix sockets that refuse connections, for tests of clients.

#include <string>

namespace vesk::http::testing {

// A port of 127.0.0.1 on which nothing listens (bound, then released), so that connections to it
// are refused; a test failure and 0 when none can be had.
int refusing_loopback_port();

// Makes a unix socket file at `path` on which nothing listens (bound, never listened on), so that
// connections to it are refused; a test failure when it cannot. Returns `path`.
std::string refusing_unix_socket(const std::string& path);

}  // namespace vesk::http::testing
