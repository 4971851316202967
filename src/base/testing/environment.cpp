#include "base/testing/environment.hpp"

#include <cstdlib>

namespace vesk::base::testing {

namespace {

constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "no_proxy",
                                           "NO_PROXY",   "all_proxy",  "ALL_PROXY"};

}  // namespace

// NOLINTBEGIN(concurrency-mt-unsafe): made and ended while the test runs no other thread
ProxyFreeEnvironment::ProxyFreeEnvironment() {
  for (const char* name : kProxyVariables) {
    if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
    ::unsetenv(name);
  }
}

ProxyFreeEnvironment::~ProxyFreeEnvironment() {
  for (const char* name : kProxyVariables) ::unsetenv(name);
  for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
}
// NOLINTEND(concurrency-mt-unsafe)

}  // namespace vesk::base::testing
