/*
 * Runs a table of efivars contents through collectSecureBoot, with a new tree for each case. The
 * cases separate a missing directory, where Available is false, from a directory whose variable is
 * absent, too short or off.
 */
#include <gtest/gtest.h>

#include "collector/steps.hpp"
#include "collector/testing/fixture_tree.hpp"

namespace vesk::collector {
namespace {

using namespace std::string_literals;
using testing::FixtureTree;

constexpr const char* kEfivars = "/sys/firmware/efi/efivars";
const std::string kGUID = "-8be4df61-93ca-11d2-aa0d-00e098032b8c";

TEST(CollectSecureBoot, Cases) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    // Whether the directory is created; it alone decides Available, so it must be true for a case
    // that lists files and expects Available.
    bool efivars;
    SecureBootFacts want;
  };
  // Four bytes ending in 1 are attributes with no value, and the minimum size of 5 keeps them from
  // counting as enabled. In the last case "SecureBoot-a" sorts first, so its 0 decides and the 1
  // in "SecureBoot-b" is not read.
  const Case cases[] = {
      {"no efivars", {}, false, {false, false}},
      {"no SecureBoot variable", {{"SetupMode" + kGUID, "\x06\0\0\0\x01"s}}, true, {true, false}},
      {"5 bytes ending in 1", {{"SecureBoot" + kGUID, "\x06\0\0\0\x01"s}}, true, {true, true}},
      {"5 bytes ending in 0", {{"SecureBoot" + kGUID, "\x06\0\0\0\0"s}}, true, {true, false}},
      {"4 bytes ending in 1", {{"SecureBoot" + kGUID, "\x06\0\0\x01"s}}, true, {true, false}},
      {"longer value, last byte counts",
       {{"SecureBoot" + kGUID, "\x06\0\0\0\0\x01"s}},
       true,
       {true, true}},
      {"first by name wins",
       {{"SecureBoot-b", "\x06\0\0\0\x01"s}, {"SecureBoot-a", "\x06\0\0\0\0"s}},
       true,
       {true, false}},
  };
  for (const auto& c : cases) {
    const FixtureTree tree;
    if (c.efivars) tree.dir(kEfivars);
    for (const auto& [name, content] : c.files)
      tree.file(std::string(kEfivars) + "/" + name, content);
    EXPECT_EQ(collectSecureBoot(tree.root()), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vesk::collector
