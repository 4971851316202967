#include <gtest/gtest.h>

#include "base/writer.hpp"
#include "collector/fixture_tree.hpp"
#include "collector/hardware.hpp"
#include "collector/steps.hpp"

namespace vesk::collector {
namespace {

using namespace std::string_literals;
using fixture::FixtureTree;

TEST(CollectDMI, ReadsTheFiveAttributesTrimmed) {
  const FixtureTree tree;
  tree.file("/sys/class/dmi/id/board_serial", "BS-1\n");
  tree.file("/sys/class/dmi/id/board_vendor", "  Acme & Co \n");
  tree.file("/sys/class/dmi/id/board_name", "Board\n");
  tree.file("/sys/class/dmi/id/product_name", "Product\n");
  tree.dir("/sys/class/dmi/id/product_serial");  // unreadable
  EXPECT_EQ(collectDMI(tree.root()), (DMIFacts{"BS-1", "Acme & Co", "Board", "", "Product"}));
}

// A tree with one fact of every kind.
void populate(const FixtureTree& tree) {
  tree.file("/etc/machine-id", "mid\n");
  tree.file("/proc/sys/kernel/random/boot_id", "bid\n");
  tree.file("/proc/cpuinfo", "model name : Cortex\nHardware : BCM\nSerial : 00ff\n");
  tree.file("/proc/device-tree/compatible", "a,b\0c,d\0"s);
  tree.file("/proc/device-tree/serial-number", "SN\0"s);
  tree.file("/sys/class/dmi/id/board_vendor", "Vendor\n");
  tree.file("/dev/tpmrm0", "");
  tree.file("/sys/class/tpm/tpm0/tpm_version_major", "2\n");
  tree.file("/sys/class/tpm/tpm0/device/modalias", "acpi:MSFT0101:\n");
  tree.file("/sys/firmware/efi/efivars/SecureBoot-x", "\x06\0\0\0\x01"s);
}

HardwareFacts populatedFacts() {
  HardwareFacts want;
  want.System = {"mid", "bid", {"Cortex", "BCM", "00ff"}};
  want.DeviceTree = {{"a,b", "c,d"}, "SN"};
  want.DMI.BoardVendor = "Vendor";
  want.TPM = {true, "2", "firmware", "acpi:MSFT0101:", "/dev/tpmrm0"};
  want.SecureBoot = {true, true};
  return want;
}

TEST(Collect, GathersEveryFactWithoutWarnings) {
  const FixtureTree tree;
  populate(tree);
  tree.file("/sys/class/net/eth0/address", "aa:bb:cc:dd:ee:ff\n");
  tree.dir("/sys/class/net/eth0/device");

  base::BufferWriter out;
  const HardwareFacts got = Collect({WithOutput(out), WithRoot(tree.root())});
  HardwareFacts want = populatedFacts();
  want.NetworkInterfaces = {{"eth0", "aa:bb:cc:dd:ee:ff"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(out.text(), "");
}

TEST(Collect, MissingNetworkClassWarnsOnceAndKeepsEveryOtherFact) {
  const FixtureTree tree;
  populate(tree);

  base::BufferWriter out;
  const HardwareFacts got = Collect({WithOutput(out), WithRoot(tree.root())});
  EXPECT_EQ(got, populatedFacts());
  EXPECT_EQ(out.text(), "warning: network info: open " + tree.root() +
                            "/sys/class/net/: No such file or directory\n");
}

TEST(Collect, EmptyTreeGivesEmptyFacts) {
  const FixtureTree tree;
  tree.dir("/sys/class/net");
  base::BufferWriter out;
  EXPECT_EQ(Collect({WithRoot(tree.root()), WithOutput(out)}), HardwareFacts{});
  EXPECT_EQ(out.text(), "");
}

}  // namespace
}  // namespace vesk::collector
