/*
 * Checks the cpuinfo parser on text held in memory, then on files in a throw-away tree, where the
 * reader's line and size bounds come into play, and last the identifiers that collectSystem adds.
 * An expected CPUFacts lists model, hardware and serial in that order, whatever the order of the
 * lines in the text.
 */
#include <gtest/gtest.h>

#include "collector/steps.hpp"
#include "collector/testing/fixture_tree.hpp"

namespace vesk::collector {
namespace {

using testing::FixtureTree;

TEST(ParseCPUInfo, KeyRules) {
  struct Case {
    const char* name;
    std::string text;
    CPUFacts want;
  };
  // Keys are compared whole after trimming and lowering, so "serial number" does not count as
  // "serial".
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
  // Exactly 64 KiB without a colon: the longest line that is still accepted, then skipped for want
  // of a key. One more "y" makes 65,537 bytes and ends the reading, so H2 and S are not seen.
  const std::string at_limit(std::size_t{64} * 1024, 'x');
  tree.file("/proc/cpuinfo", "model : A\n" + at_limit + "\nhardware : H1\n" + at_limit + "y\n" +
                                 "hardware : H2\nserial : S\n");
  EXPECT_EQ(parseCPUInfo(tree.root()), (CPUFacts{"A", "H1", ""}));

  // The same without a line feed after the long line.
  tree.file("/proc/cpuinfo", "serial : S\n" + at_limit + "yz");
  // The unfinished line is already over the limit, while the whole line before it still counts.
  EXPECT_EQ(parseCPUInfo(tree.root()), (CPUFacts{"", "", "S"}));
}

// A many-core machine's cpuinfo is read whole; past maxCPUInfoSize nothing more is read, and the
// line cut there does not count.
TEST(ParseCPUInfo, ReadsUpToTheTotalBoundInWholeLines) {
  const FixtureTree tree;
  std::string core;
  for (int i = 0; i < 20; ++i) core += "flags\t\t: fpu vme de pse tsc msr pae mce cx8 apic sep\n";
  std::string many;
  for (int cpu = 0; cpu < 512; ++cpu) {
    many += "processor\t: " + std::to_string(cpu) + "\nmodel name\t: Core " + std::to_string(cpu) +
            "\n" + core + "\n";
  }
  // 512 cores of more than 1,060 bytes each take many reads of 16 KiB, yet stay below the total
  // bound.
  ASSERT_GT(many.size(), std::size_t{512} * 1024);
  ASSERT_LT(many.size(), kMaxCPUInfoSize);
  tree.file("/proc/cpuinfo", many + "Hardware : H1\nSerial : S1\n");
  EXPECT_EQ(parseCPUInfo(tree.root()), (CPUFacts{"Core 0", "H1", "S1"}));

  std::string filler;
  while (filler.size() < kMaxCPUInfoSize - 100) filler += core;
  // The model and H1 lines before the filler take 24 bytes, so the H2 line starts 76 bytes before
  // the bound and is cut by it.
  filler.resize(kMaxCPUInfoSize - 100 - 1);
  filler += '\n';
  // "hardware : H2…" straddles the bound; "serial : S2" lies beyond it.
  tree.file("/proc/cpuinfo", "model : M\nhardware : H1\n" + filler + "hardware : H2" +
                                 std::string(200, '2') + "\nserial : S2\n");
  // Had the cut line counted, a shortened H2 value would have replaced H1, as the last hardware
  // wins.
  EXPECT_EQ(parseCPUInfo(tree.root()), (CPUFacts{"M", "H1", ""}));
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
