/*
 * Checks the JSON document built from hardware facts, and the hostname lookup that feeds it. Table
 * rows fill a HardwareFacts, pass it to HardwareJSON with the root of a FixtureTree and compare
 * the compact dump as text, so key order and escaping count as much as the values. The hostname
 * tests vary what lies at /etc/hostname under such a root and expect either its trimmed text or
 * the name gethostname reports.
 */
#include "payload/hardware.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "base/json.hpp"
#include "collector/fact_file.hpp"
#include "collector/testing/fixture_tree.hpp"
#include "payload/hardware_doc.hpp"

namespace vesk::payload {
namespace {

using collector::HardwareFacts;
using collector::testing::FixtureTree;

// The part a document has even when no facts are known: tpm and secure_boot stay with false
// values, while other empty facts lose their keys. It carries no outer braces, so rows can put
// keys in front of it.
constexpr const char* kNoTPMNoEFI =
    R"("tpm":{"present":false},"secure_boot":{"available":false,"enabled":false})";

// Serial numbers that must never show up in a document.
void withSerials(HardwareFacts& f) {
  // Each value here contains one of the substrings the loop in FactsToDocument searches for; a
  // value added here needs a match in that list too.
  f.System.CPU.Serial = "SERIAL-CPU";
  f.System.CPU.Hardware = "HW-STRING";
  f.System.BootID = "BOOT-ID";
  f.DeviceTree.SerialNumber = "SERIAL-DT";
  f.DMI.BoardSerial = "SERIAL-BOARD";
  f.DMI.ProductSerial = "SERIAL-PRODUCT";
}

TEST(HardwareJSON, FactsToDocument) {
  struct Case {
    const char* name;
    std::function<void(HardwareFacts&)> fill;
    std::string want;
  };
  const Case cases[] = {
      {"nothing known", [](HardwareFacts&) {}, std::string("{") + kNoTPMNoEFI + "}"},
      {"serials only", withSerials, std::string("{") + kNoTPMNoEFI + "}"},
      {"cpu model only",
       [](HardwareFacts& f) {
         withSerials(f);
         f.System.CPU.Model = "Cortex-A72";
       },
       std::string(R"({"platform":{"cpu":{"model":"Cortex-A72"}},)") + kNoTPMNoEFI + "}"},
      {"first compatible entry only",
       [](HardwareFacts& f) {
         f.DeviceTree.Compatible = {"rpi,4b", "brcm,bcm2711", "brcm,bcm2838"};
       },
       std::string(R"({"platform":{"device_tree":{"compatible":"rpi,4b"}},)") + kNoTPMNoEFI + "}"},
      {"empty first compatible entry",
       [](HardwareFacts& f) {
         // An empty first entry does not make the second one count: device_tree goes, and platform
         // with it, since nothing else is in it.
         f.DeviceTree.Compatible = {"", "brcm,bcm2711"};
       },
       std::string("{") + kNoTPMNoEFI + "}"},
      {"dmi with escapes, some empty",
       [](HardwareFacts& f) {
         withSerials(f);
         f.DMI.BoardVendor = "Smith & <Sons>";
         f.DMI.ProductName = "Box \"1\"";
       },
       std::string(R"({"platform":{"dmi":{"board_vendor":"Smith \u0026 \u003cSons\u003e",)"
                   R"("product_name":"Box \"1\""}},)") +
           kNoTPMNoEFI + "}"},
      {"tpm without version and modalias",
       [](HardwareFacts& f) {
         // The fields are present, version, type, modalias and device path, in that order; the two
         // empty ones lose their keys.
         f.TPM = {true, "", "firmware", "", "/dev/tpmrm0"};
       },
       R"({"tpm":{"present":true,"type":"firmware","device_path":"/dev/tpmrm0"},)"
       R"("secure_boot":{"available":false,"enabled":false}})"},
      {"everything",
       [](HardwareFacts& f) {
         withSerials(f);
         f.System.MachineID = "mid";
         f.System.CPU.Model = "M";
         f.DeviceTree.Compatible = {"a,b"};
         f.DMI.BoardVendor = "V";
         f.DMI.BoardName = "B";
         f.DMI.ProductName = "P";
         f.TPM = {true, "2", "hardware", "acpi:IFX0102:", "/dev/tpm0"};
         f.SecureBoot = {true, true};
         f.NetworkInterfaces = {{"eth0", "aa:bb:cc:dd:ee:01"}, {"wlan0", "aa:bb:cc:dd:ee:02"}};
       },
       R"({"machine_id":"mid","platform":{"dmi":{"board_vendor":"V","board_name":"B",)"
       R"("product_name":"P"},"device_tree":{"compatible":"a,b"},"cpu":{"model":"M"}},)"
       R"("tpm":{"present":true,"version":"2","type":"hardware","modalias":"acpi:IFX0102:",)"
       R"("device_path":"/dev/tpm0"},"secure_boot":{"available":true,"enabled":true},)"
       R"("network_interfaces":[{"name":"eth0","mac":"aa:bb:cc:dd:ee:01"},)"
       R"({"name":"wlan0","mac":"aa:bb:cc:dd:ee:02"}]})"},
  };
  const FixtureTree tree;
  // A blank file rather than none: without it the machine's own name would be used and the result
  // would differ from host to host.
  tree.file("/etc/hostname", "\n");  // no hostname key
  for (const auto& c : cases) {
    HardwareFacts facts;
    c.fill(facts);
    const std::string got = base::dump_compact(HardwareJSON(facts, tree.root()));
    EXPECT_EQ(got, c.want) << c.name;
    // Covers the expectations as well: a serial copied into a want string would pass the
    // comparison above but fail here.
    for (const char* secret : {"SERIAL", "HW-STRING", "BOOT-ID"}) {
      EXPECT_EQ(got.find(secret), std::string::npos) << c.name << ": " << secret;
    }
  }
}

TEST(HardwareJSON, HostnameComesAfterMachineID) {
  const FixtureTree tree;
  tree.file("/etc/hostname", "  dev-1 \n");
  HardwareFacts facts;
  facts.System.MachineID = "mid";
  EXPECT_EQ(base::dump_compact(HardwareJSON(facts, tree.root())),
            std::string(R"({"machine_id":"mid","hostname":"dev-1",)") + kNoTPMNoEFI + "}");
}

TEST(ReadHostname, FileWinsEvenWhenBlankElseTheSystemName) {
  // One byte is held back from gethostname, so the zeroed last byte ends the text even if the call
  // does not.
  char system_name[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(system_name, sizeof system_name - 1), 0);
  // With an empty system name, the fallback could not be told from the result for a blank file.
  ASSERT_NE(std::string(system_name), "");

  const FixtureTree tree;
  EXPECT_EQ(readHostname(tree.root()), system_name);
  EXPECT_EQ(readHostname(tree.root() + "//"), system_name);
  // The file's presence decides, not its content: a lone newline gives an empty name, not the
  // system's.
  tree.file("/etc/hostname", "\n");
  EXPECT_EQ(readHostname(tree.root()), "");
  tree.file("/etc/hostname", "\tbox\r\n");
  EXPECT_EQ(readHostname(tree.root()), "box");
  EXPECT_EQ(readHostname(tree.root() + "//"), "box");
}

// A FIFO or a file larger than a fact can be at /etc/hostname is unreadable: the system's name
// is used, and the FIFO is not waited on (a writer is let in if it was, so that the fault fails
// the test instead of hanging it).
TEST(ReadHostname, FIFOOrOversizedFileGivesTheSystemName) {
  char system_name[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(system_name, sizeof system_name - 1), 0);

  const FixtureTree tree;
  const std::string path = tree.root() + "/etc/hostname";
  tree.fifo("/etc/hostname");
  // Runs on another thread, so that this one can notice a blocked call and release it.
  auto call = std::async(std::launch::async, [&] { return readHostname(tree.root()); });
  const bool blocked = call.wait_for(std::chrono::seconds(10)) != std::future_status::ready;
  if (blocked) {
    // A non-blocking open for writing succeeds only while a reader has the FIFO open. It wakes a
    // reader stuck in open, and the close then gives that reader end of file, so call.get() below
    // can return.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  EXPECT_EQ(call.get(), system_name);
  EXPECT_FALSE(blocked) << "readHostname waited on the FIFO";

  std::filesystem::remove(path);
  // The limit is inclusive: one byte over it gives the system's name, exactly kMaxFactSize bytes
  // are returned whole.
  tree.file("/etc/hostname", std::string(collector::kMaxFactSize + 1, 'h'));
  EXPECT_EQ(readHostname(tree.root()), system_name);
  tree.file("/etc/hostname", std::string(collector::kMaxFactSize, 'h'));
  // Compared inside EXPECT_TRUE, so a mismatch does not print both strings in full.
  EXPECT_TRUE(readHostname(tree.root()) == std::string(collector::kMaxFactSize, 'h'));
}

}  // namespace
}  // namespace vesk::payload
