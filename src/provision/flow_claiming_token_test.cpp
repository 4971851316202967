/*
 * Pins the claim-status address built from a store's base URL, by comparing whole strings.
 */
#include "provision/flow_claiming_token.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace vesk::provision {
namespace {

TEST(ClaimStatusURL, AppendsTheEndpointAfterRemovingEveryTrailingSlash) {
  // The bases end in no slash, two slashes and one; the second also shows that a path such as
  // "/api" stays.
  for (const auto& [base, want] : std::initializer_list<std::pair<std::string_view, std::string>>{
           {"https://store.example", "https://store.example/device/v3/provisioning/claim/status"},
           {"https://store.example/api//",
            "https://store.example/api/device/v3/provisioning/claim/status"},
           {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/device/v3/provisioning/claim/status"},
       }) {
    EXPECT_EQ(claimStatusURL(base), want) << base;
  }
}

}  // namespace
}  // namespace vesk::provision
