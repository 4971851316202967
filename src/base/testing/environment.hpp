#pragma once

// The environment a test run inherits, kept out of tests that it would change.

#include <string>
#include <utility>
#include <vector>

namespace vesk::base::testing {

// Removes the proxy settings (http_proxy, all_proxy, no_proxy in both cases) from the
// environment for as long as it lives, so that loopback requests go straight to their peer, then
// puts back what was there. Changing the environment is safe only while no other thread runs,
// so make it before the test starts any.
class ProxyFreeEnvironment {
 public:
  ProxyFreeEnvironment();
  ~ProxyFreeEnvironment();
  ProxyFreeEnvironment(const ProxyFreeEnvironment&) = delete;
  ProxyFreeEnvironment& operator=(const ProxyFreeEnvironment&) = delete;

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

}  // namespace vesk::base::testing
