#include <gtest/gtest.h>

#include "collector/fixture_tree.hpp"
#include "collector/steps.hpp"

namespace vesk::collector {
namespace {

using fixture::FixtureTree;

TEST(ParseCPUInfo, KeyRules) {
  struct Case {
    const char* name;
    std::string text;
    CPUFacts want;
  };
  const Case cases[] = {
      {"first model wins over model name",
       "Model\t: Pi 4\nmodel name\t: ARMv7\n",
       {"Pi 4", "", ""}},
      {"model name first", "model name : Cortex-A72\nModel : Pi 4\n", {"Cortex-A72", "", ""}},
      {"an empty model does not win", "model :  \nmodel name : A53\n", {"A53", "", ""}},
      {"last hardware and serial win",
       "Hardware : BCM2835\nSerial : 0001\nHardware : BCM2711\nSerial : 0002\n",
       {"", "BCM2711", "0002"}},
      {"keys in capitals, padded",
       "  MODEL NAME  : x86\nHARDWARE:soc\nSERIAL\t:\t42 \n",
       {"x86", "soc", "42"}},
      {"split at the first colon", "hardware : a:b:c\n", {"", "a:b:c", ""}},
      {"lines without a colon and other keys skipped",
       "processor\t: 0\nmodel\nBogoMIPS : 108\nserial number : 7\n",
       {"", "", ""}},
      {"CRLF and no final line feed", "model : A\r\nserial : S1\r\nhardware : H", {"A", "H", "S1"}},
      {"empty", "", {"", "", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseCPUInfoText(c.text), c.want) << c.name;
}

TEST(ParseCPUInfo, LineOver64KiBEndsTheReading) {
  const FixtureTree tree;
  const std::string at_limit(std::size_t{64} * 1024, 'x');
  tree.file("/proc/cpuinfo", "model : A\n" + at_limit + "\nhardware : H1\n" + at_limit + "y\n" +
                                 "hardware : H2\nserial : S\n");
  EXPECT_EQ(parseCPUInfo(tree.root()), (CPUFacts{"A", "H1", ""}));

  // The same without a line feed after the long line.
  tree.file("/proc/cpuinfo", "serial : S\n" + at_limit + "yz");
  EXPECT_EQ(parseCPUInfo(tree.root()), (CPUFacts{"", "", "S"}));
}

TEST(CollectSystem, ReadsIdentifiersTrimmedAndToleratesMissingFiles) {
  const FixtureTree tree;
  EXPECT_EQ(collectSystem(tree.root()), SystemFacts{});

  tree.file("/etc/machine-id", "0123456789abcdef\n");
  tree.file("/proc/sys/kernel/random/boot_id", " \tb00t-1d\r\n");
  tree.file("/proc/cpuinfo", "model name : M\n");
  EXPECT_EQ(collectSystem(tree.root()),
            (SystemFacts{"0123456789abcdef", "b00t-1d", {"M", "", ""}}));
}

}  // namespace
}  // namespace vesk::collector
