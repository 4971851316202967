#include <gtest/gtest.h>

#include "collector/fact_file.hpp"
#include "collector/steps.hpp"
#include "collector/testing/fixture_tree.hpp"

namespace vesk::collector {
namespace {

using namespace std::string_literals;
using testing::FixtureTree;

TEST(DeviceTree, CompatibleSplitsAtNulKeepingTrimmedNonEmptyPieces) {
  struct Case {
    std::string raw;
    std::vector<std::string> want;
  };
  // The second input splits into "", " a ", "", "\n" and "b"; trimming also empties the "\n"
  // piece, so only "a" and "b" remain.
  const Case cases[] = {
      {"raspberrypi,4-model-b\0brcm,bcm2711\0"s, {"raspberrypi,4-model-b", "brcm,bcm2711"}},
      {"\0 a \0\0\n\0b"s, {"a", "b"}},
      {"single"s, {"single"}},
      {"\0\0"s, {}},
      {""s, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(splitCompatible(c.raw), c.want) << ::testing::PrintToString(c.raw);
}

TEST(DeviceTree, SerialLosesOnlyTrailingNulAndLineFeed) {
  struct Case {
    std::string raw, want;
  };
  // Trimming stops at the first byte from the end that is neither NUL nor line feed, so in the
  // third case the tab protects the space and the inner NUL before it.
  const Case cases[] = {
      {"  10000000abcdef\0\n"s, "  10000000abcdef"},
      {"ABC\n\0\n\0\0"s, "ABC"},
      {"A\0B \t\0"s, "A\0B \t"s},
      {"\0\n"s, ""},
      {""s, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(trimSerialNumber(c.raw), c.want) << ::testing::PrintToString(c.raw);
}

TEST(DeviceTree, ReadsBothPropertiesOrNothing) {
  const FixtureTree tree;
  // Neither file exists yet, so both fields keep their defaults.
  EXPECT_EQ(collectDeviceTree(tree.root()), DeviceTreeFacts{});

  tree.file("/proc/device-tree/compatible", "vendor,board\0vendor,soc\0"s);
  tree.file("/proc/device-tree/serial-number", " 42\0"s);
  EXPECT_EQ(collectDeviceTree(tree.root()),
            (DeviceTreeFacts{{"vendor,board", "vendor,soc"}, " 42"}));
}

// A compatible list over the fact cap keeps the whole entries within the cap, the board's first;
// one at the cap is read whole.
TEST(DeviceTree, CompatibleOverTheCapKeepsItsWholeEntriesWithinIt) {
  const std::string board = "vendor,board\0vendor,soc\0"s;
  const std::string fill(kMaxFactSize - board.size() - 1, 'x');
  struct Case {
    const char* name;
    std::string raw;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"an entry cut by the cap",
       board + std::string(kMaxFactSize, 'x') + "\0last\0"s,
       {"vendor,board", "vendor,soc"}},
      {"an entry that ends at the cap",
       board + fill + "\0next\0"s,
       {"vendor,board", "vendor,soc", fill}},
      {"at the cap", board + fill + "y", {"vendor,board", "vendor,soc", fill + "y"}},
      {"one entry longer than the cap", std::string(kMaxFactSize + 1, 'z'), {}},
  };
  for (const auto& c : cases) {
    const FixtureTree tree;
    tree.file("/proc/device-tree/compatible", c.raw);
    EXPECT_EQ(collectDeviceTree(tree.root()).Compatible, c.want) << c.name;
  }
}

}  // namespace
}  // namespace vesk::collector
