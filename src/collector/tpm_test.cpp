#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "collector/collect.hpp"
#include "collector/steps.hpp"
#include "collector/testing/fixture_tree.hpp"

namespace vesk::collector {
namespace {

using testing::FixtureTree;

TEST(ClassifyTPM, Rules) {
  struct Case {
    std::string modalias;
    std::string deviceLink;  // empty: no link
    std::string want;
  };
  const Case cases[] = {
      {"tee:optee-tpm", "", "optee"},
      {"platform:OpTee_FTPM", "", "optee"},
      {"", "../../../devices/optee/optee-ta-bc50d971/tpm", "optee"},
      {"", "../../../devices/OPTEE/x", "optee"},
      {"acpi:IFX0102:", "../../../devices/optee/x", "optee"},
      {"acpi:STM0125:", "", "hardware"},
      {"acpi:NTC0702:", "", "hardware"},
      {"acpi:IFX0102:", "../../../devices/pnp0/00:05", "hardware"},
      {"acpi:BCM0101:", "", "hardware"},
      {"acpi:INTC0102:", "", "hardware"},
      {"ACPI:IFX0102:", "", "firmware"},
      {"acpi:ifx0102:", "", "firmware"},
      {"acpi:INT0102:", "", "firmware"},
      {"of:acpi:IFX", "", "firmware"},
      {"acpi:MSFT0101:", "../../../devices/platform/MSFT0101:00", "firmware"},
      {"", "", "firmware"},
  };
  for (const auto& c : cases) {
    // Each case needs its own tree, as making a link where one already exists fails.
    const FixtureTree tree;
    tree.dir("/sys/class/tpm/tpm0");
    // These targets do not exist in the tree; the text of the link is enough for classifyTPM,
    // which does not follow it.
    if (!c.deviceLink.empty()) tree.link("/sys/class/tpm/tpm0/device", c.deviceLink);
    EXPECT_EQ(classifyTPM(c.modalias, rooted(tree.root(), "/sys/class/tpm/tpm0/")), c.want)
        << c.modalias << " " << c.deviceLink;
  }
}

TEST(CollectTPM, NoDeviceNodeMeansNoTPM) {
  const FixtureTree tree;
  tree.file("/sys/class/tpm/tpm0/tpm_version_major", "2\n");
  tree.file("/sys/class/tpm/tpm0/device/modalias", "acpi:IFX0102:\n");
  // A dangling link counts as no node because pathExists follows links, so the sysfs files above
  // are not even read.
  tree.link("/dev/tpmrm0", "missing");
  EXPECT_EQ(collectTPM(tree.root()), TPMFacts{});
}

TEST(CollectTPM, FactsComeFromTpm0WhicheverNodeExists) {
  const FixtureTree tree;
  tree.file("/dev/tpm0", "");
  tree.file("/sys/class/tpm/tpm0/tpm_version_major", "2\n");
  tree.file("/sys/class/tpm/tpm0/device/modalias", " acpi:IFX0102:\n");
  // The fields are presence, version, type, modalias and device path; the blank and the line feed
  // around the modalias are gone.
  EXPECT_EQ(collectTPM(tree.root()),
            (TPMFacts{true, "2", "hardware", "acpi:IFX0102:", "/dev/tpm0"}));

  tree.file("/dev/tpmrm0", "");
  // With both nodes there, tpmrm0 is looked for first and wins.
  EXPECT_EQ(collectTPM(tree.root()).DevicePath, "/dev/tpmrm0");
}

TEST(CollectTPM, OpteeDeviceLinkWithoutModalias) {
  const FixtureTree tree;
  tree.file("/dev/tpmrm0", "");
  tree.dir("/sys/devices/optee-ta-bc50d971/tpm");
  tree.link("/sys/class/tpm/tpm0/device", "../../../devices/optee-ta-bc50d971/tpm");
  // The link resolves to a directory without a modalias file, so version and modalias stay empty
  // and the link's text alone gives the type.
  EXPECT_EQ(collectTPM(tree.root()), (TPMFacts{true, "", "optee", "", "/dev/tpmrm0"}));
}

TEST(DeclaredTPMPending, FirmwareTablesAndDeviceTreeNodesWithoutADeviceNode) {
  using Files = std::vector<std::pair<std::string, std::string>>;
  const std::string virt = "/proc/device-tree/platform-bus@c000000/tpm_tis@c000000/";
  const std::string spi = "/proc/device-tree/soc/spi@7e204000/";
  const std::string i2c = "/proc/device-tree/soc/i2c@5c002000/";
  const std::string spiTPM = std::string("infineon,slb9670\0tcg,tpm_tis-spi\0", 33);
  struct Case {
    const char* name;
    Files files;
    bool want;
  };
  const Case cases[] = {
      {"nothing declared", {}, false},
      {"ACPI TPM2 table", {{"/sys/firmware/acpi/tables/TPM2", ""}}, true},
      {"ACPI TCPA table", {{"/sys/firmware/acpi/tables/TCPA", ""}}, true},
      {"ACPI table, bound", {{"/sys/firmware/acpi/tables/TPM2", ""}, {"/dev/tpmrm0", ""}}, false},
      {"TPM over MMIO (qemu's TIS node)",
       {{virt + "compatible", std::string("tcg,tpm-tis-mmio\0", 17)}},
       true},
      {"TIS node, bound as tpm0",
       {{virt + "compatible", "tcg,tpm-tis-mmio"}, {"/dev/tpm0", ""}},
       false},
      {"TPM over SPI", {{spi + "tpm@0/compatible", spiTPM}}, true},
      {"SPI TPM by its interface only", {{spi + "security@1/compatible", "tcg,tpm_tis-spi"}}, true},
      {"TPM over I2C",
       {{i2c + "tpm@2e/compatible", std::string("infineon,slb9673\0tcg,tpm-tis-i2c\0", 33)}},
       true},
      {"I2C TPM by its chip only",
       {{i2c + "security@20/compatible", "infineon,slb9645tt\n"}},
       true},
      {"chip compared without case", {{spi + "security@0/compatible", "Infineon,SLB9670"}}, true},
      {"power-management chip",
       {{i2c + "stpmic@33/compatible", std::string("st,stpmic1\0", 11)},
        {i2c + "stpmic@33/status", std::string("okay\0", 5)}},
       false},
      {"named tpm, not compatible with one", {{spi + "tpm@0/reg", ""}}, false},
      {"disabled",
       {{spi + "tpm@0/compatible", spiTPM}, {spi + "tpm@0/status", std::string("disabled\0", 9)}},
       false},
      {"okay",
       {{spi + "tpm@0/compatible", spiTPM}, {spi + "tpm@0/status", std::string("okay\0", 5)}},
       true},
      {"on a disabled bus",
       {{spi + "tpm@0/compatible", spiTPM}, {spi + "status", std::string("disabled\0", 9)}},
       false},
      {"no TPM node",
       {{"/proc/device-tree/pl011@9000000/compatible", "arm,pl011"},
        {spi + "tpm-reset-gpios", "property, not a node"}},
       false},
  };
  for (const auto& c : cases) {
    const FixtureTree tree;
    tree.dir("/sys/class");
    for (const auto& [path, content] : c.files) tree.file(path, content);
    EXPECT_EQ(declaredTPMPending(tree.root()), c.want) << c.name;
  }
}

TEST(DeclaredTPMPending, HostileDeviceTreesEndTheLook) {
  const FixtureTree tree;
  // A compatible property too long to read, and a loop back to the tree's top.
  tree.file("/proc/device-tree/chip@0/compatible", "tcg,tpm-tis-mmio" + std::string(8192, '\0'));
  tree.link("/proc/device-tree/chip@0/loop", "..");
  EXPECT_FALSE(declaredTPMPending(tree.root()));
  // Deeper than any real TPM node.
  tree.file("/proc/device-tree/a/b/c/d/e/f/g/h/i/j/tpm@0/compatible", "tcg,tpm-tis-mmio");
  EXPECT_FALSE(declaredTPMPending(tree.root()));
  tree.file("/proc/device-tree/a/tpm@0/compatible", "tcg,tpm-tis-mmio");
  EXPECT_TRUE(declaredTPMPending(tree.root()));
}

}  // namespace
}  // namespace vesk::collector
