/*
 * Checks which interfaces the network step keeps and in what order, and that a missing class
 * directory is an error, not an empty list. addInterface builds each entry in a fixture tree.
 */
#include <gtest/gtest.h>

#include "collector/steps.hpp"
#include "collector/testing/fixture_tree.hpp"

namespace vesk::collector {
namespace {

using testing::FixtureTree;

// Adds interface `name` as the kernel shows it: a directory with an address file and, for a
// physical interface, a "device" link to its bus device.
void addInterface(const FixtureTree& tree, const std::string& name, const char* address,
                  bool physical) {
  const std::string dir = "/sys/class/net/" + name;
  tree.dir(dir);
  if (address != nullptr) tree.file(dir + "/address", address);
  if (physical) {
    tree.dir("/sys/devices/pci0000:00/" + name);
    // The target is relative to the interface's own directory: three steps up lead from
    // /sys/class/net/eth0 to /sys, so the link stays inside the fixture tree.
    tree.link(dir + "/device", "../../../devices/pci0000:00/" + name);
  }
}

TEST(CollectNetwork, ListsPhysicalInterfacesWithAnAddressInNameOrder) {
  const FixtureTree tree;
  addInterface(tree, "wlan0", "dc:a6:32:00:00:02\n", true);
  // It has a device and a nonzero address, so only the check on the name can leave it out.
  addInterface(tree, "lo", "00:00:00:00:00:01\n", true);
  addInterface(tree, "br0", "02:42:ac:11:00:01\n", false);
  addInterface(tree, "usb0", "00:00:00:00:00:00\n", true);
  addInterface(tree, "eth1", nullptr, true);
  addInterface(tree, "eth2", "\n", true);
  // The directory made below at its address path stands where a regular file is needed, so the
  // read fails and eth3 is dropped.
  addInterface(tree, "eth3", nullptr, true);
  tree.dir("/sys/class/net/eth3/address");
  addInterface(tree, "eth0", " dc:a6:32:00:00:01 \n", true);
  addInterface(tree, "Eth9", "dc:a6:32:00:00:09\n", true);
  addInterface(tree, "veth3", "dc:a6:32:00:00:03\n", false);
  // The link exists but its target does not, so veth3 does not count as physical.
  tree.link("/sys/class/net/veth3/device", "../../../devices/gone");

  auto got = collectNetwork(tree.root());
  ASSERT_TRUE(got) << got.error().message();
  // Names sort by byte value, which puts the capital in "Eth9" before "eth0".
  const std::vector<NetworkInterface> want = {
      {"Eth9", "dc:a6:32:00:00:09"}, {"eth0", "dc:a6:32:00:00:01"}, {"wlan0", "dc:a6:32:00:00:02"}};
  EXPECT_EQ(*got, want);
}

TEST(CollectNetwork, MissingClassDirectoryIsAnError) {
  const FixtureTree tree;
  auto got = collectNetwork(tree.root());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "open " + tree.root() + "/sys/class/net/: No such file or directory");
}

}  // namespace
}  // namespace vesk::collector
