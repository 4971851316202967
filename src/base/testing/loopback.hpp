#pragma once

// Loopback ports for tests of TCP clients.

namespace vesk::base::testing {

// A port of 127.0.0.1 on which nothing listens (bound, then released), so that connections to it
// are refused; a test failure and 0 when none can be had.
int refusing_loopback_port();

}  // namespace vesk::base::testing
