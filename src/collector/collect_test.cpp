#include "collector/collect.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string_view>

#include "base/testing/buffer_writer.hpp"
#include "base/writer.hpp"
#include "collector/fact_file.hpp"
#include "collector/steps.hpp"
#include "collector/testing/fixture_tree.hpp"

namespace vesk::collector {
namespace {

using namespace std::string_literals;
using testing::FixtureTree;

// A tree with one fact of every kind.
void populate(const FixtureTree& tree) {
  tree.file("/etc/machine-id", "mid\n");
  tree.file("/proc/sys/kernel/random/boot_id", "bid\n");
  tree.file("/proc/cpuinfo", "model name : Cortex\nHardware : BCM\nSerial : 00ff\n");
  // The s suffix keeps the NULs inside the content; as a plain C string it would end after "a,b".
  tree.file("/proc/device-tree/compatible", "a,b\0c,d\0"s);
  tree.file("/proc/device-tree/serial-number", "SN\0"s);
  tree.file("/sys/class/dmi/id/board_vendor", "Vendor\n");
  tree.file("/dev/tpmrm0", "");
  tree.file("/sys/class/tpm/tpm0/tpm_version_major", "2\n");
  tree.file("/sys/class/tpm/tpm0/device/modalias", "acpi:MSFT0101:\n");
  // Five bytes ending in 1, the shortest content that reads as enabled.
  tree.file("/sys/firmware/efi/efivars/SecureBoot-x", "\x06\0\0\0\x01"s);
}

// Fields left unset here, such as the DMI serials, have no file in populate and must come back
// empty.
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
  // This entry makes eth0 count as physical; without it the interface would be skipped.
  tree.dir("/sys/class/net/eth0/device");

  base::testing::BufferWriter out;
  const HardwareFacts got = Collect({WithOutput(out), WithRoot(tree.root())});
  HardwareFacts want = populatedFacts();
  want.NetworkInterfaces = {{"eth0", "aa:bb:cc:dd:ee:ff"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(out.text(), "");
}

// populate creates nothing under /sys/class/net, so listing it fails. The path in the warning
// keeps the trailing slash that the network step puts on the directory.
TEST(Collect, MissingNetworkClassWarnsOnceAndKeepsEveryOtherFact) {
  const FixtureTree tree;
  populate(tree);

  base::testing::BufferWriter out;
  const HardwareFacts got = Collect({WithOutput(out), WithRoot(tree.root())});
  EXPECT_EQ(got, populatedFacts());
  EXPECT_EQ(out.text(), "warning: network info: open " + tree.root() +
                            "/sys/class/net/: No such file or directory\n");
}

// Collect, ended by opening the FIFO at `fifo` for writing if it blocks: without that a fault
// would hang the test instead of failing it.
HardwareFacts collectUnblocked(const FixtureTree& tree, const std::string& fifo, bool* blocked) {
  // The launch policy matters: a deferred call would not start until get, and wait_for would
  // report it as not ready, which looks like blocking.
  auto call = std::async(std::launch::async, [&] { return Collect({WithRoot(tree.root())}); });
  *blocked = call.wait_for(std::chrono::seconds(10)) != std::future_status::ready;
  if (*blocked) {
    // Opening the write end releases a reader stuck in open, and closing it gives that reader end
    // of file. With O_NONBLOCK this open cannot hang in turn: if there is no reader it fails and
    // fd is negative.
    const int fd = ::open((tree.root() + fifo).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  return call.get();
}

// A fact file that is a FIFO or larger than a fact can be counts as unreadable: that fact is
// empty, silently, and every other one is still gathered. A FIFO is not even waited on.
TEST(Collect, FIFOOrOversizedFactFileIsUnreadable) {
  // `lose` removes from the expected facts just what the file at `path` supplies. Losing the
  // address drops the whole interface, while losing the SecureBoot variable clears Enabled but
  // leaves Available true, since that depends on the directory.
  const struct {
    const char* path;
    std::function<void(HardwareFacts&)> lose;
  } cases[] = {
      {"/etc/machine-id", [](HardwareFacts& f) { f.System.MachineID.clear(); }},
      {"/proc/sys/kernel/random/boot_id", [](HardwareFacts& f) { f.System.BootID.clear(); }},
      {"/proc/cpuinfo", [](HardwareFacts& f) { f.System.CPU = {}; }},
      {"/proc/device-tree/compatible", [](HardwareFacts& f) { f.DeviceTree.Compatible.clear(); }},
      {"/proc/device-tree/serial-number",
       [](HardwareFacts& f) { f.DeviceTree.SerialNumber.clear(); }},
      {"/sys/class/dmi/id/board_vendor", [](HardwareFacts& f) { f.DMI.BoardVendor.clear(); }},
      {"/sys/class/tpm/tpm0/tpm_version_major", [](HardwareFacts& f) { f.TPM.Version.clear(); }},
      {"/sys/class/tpm/tpm0/device/modalias", [](HardwareFacts& f) { f.TPM.Modalias.clear(); }},
      {"/sys/firmware/efi/efivars/SecureBoot-x",
       [](HardwareFacts& f) { f.SecureBoot.Enabled = false; }},
      {"/sys/class/net/eth0/address", [](HardwareFacts& f) { f.NetworkInterfaces.clear(); }},
  };
  for (const auto& c : cases) {
    for (const bool fifo : {true, false}) {
      // cpuinfo has a rule of its own for its size.
      if (!fifo && std::string_view(c.path) == "/proc/cpuinfo") continue;
      SCOPED_TRACE(std::string(c.path) + (fifo ? " FIFO" : " oversized"));
      const FixtureTree tree;
      populate(tree);
      tree.file("/sys/class/net/eth0/address", "aa:bb:cc:dd:ee:ff\n");
      tree.dir("/sys/class/net/eth0/device");
      if (fifo) {
        tree.fifo(c.path);
      } else {
        // One byte over the limit, 65537 in all, is the smallest size that must be refused.
        tree.file(c.path, std::string(kMaxFactSize + 1, '1'));
      }
      HardwareFacts want = populatedFacts();
      want.NetworkInterfaces = {{"eth0", "aa:bb:cc:dd:ee:ff"}};
      c.lose(want);

      bool blocked = false;
      EXPECT_EQ(collectUnblocked(tree, c.path, &blocked), want);
      EXPECT_FALSE(blocked) << "Collect waited on the FIFO";
    }
  }
}

// A fact file of exactly the limit is read; one byte more is too large.
TEST(Collect, FactFileAtTheLimitIsRead) {
  const FixtureTree tree;
  const std::string path = tree.root() + "/etc/machine-id";
  const std::string at_limit(kMaxFactSize, 'm');
  tree.file("/etc/machine-id", at_limit);
  // Comparing inside EXPECT_TRUE keeps two 64 KiB strings out of a failure message.
  EXPECT_TRUE(collectSystem(tree.root()).MachineID == at_limit);
  // The limit applies to the raw size, before trimming: the line feed makes 65537 bytes and the
  // read fails, although the trimmed text would fit.
  tree.file("/etc/machine-id", at_limit + "\n");
  const auto over = readFact(path);
  ASSERT_FALSE(over) << "read " << over->size() << " bytes";
  EXPECT_EQ(over.error().message(), "read " + path + ": File too large");
}

TEST(Collect, EmptyTreeGivesEmptyFacts) {
  const FixtureTree tree;
  // The class directory has to exist, even if empty, or Collect would write a warning and the
  // output check would fail.
  tree.dir("/sys/class/net");
  base::testing::BufferWriter out;
  EXPECT_EQ(Collect({WithRoot(tree.root()), WithOutput(out)}), HardwareFacts{});
  EXPECT_EQ(out.text(), "");
}

}  // namespace
}  // namespace vesk::collector
