#include <gtest/gtest.h>

#include "collector/fixture_tree.hpp"
#include "collector/steps.hpp"

namespace vesk::collector {
namespace {

using fixture::FixtureTree;

TEST(ClassifyTPM, Rules) {
  struct Case {
    std::string modalias;
    std::string device_link;  // empty: no link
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
    const FixtureTree tree;
    tree.dir("/sys/class/tpm/tpm0");
    if (!c.device_link.empty()) tree.link("/sys/class/tpm/tpm0/device", c.device_link);
    EXPECT_EQ(classifyTPM(c.modalias, rooted(tree.root(), "/sys/class/tpm/tpm0/")), c.want)
        << c.modalias << " " << c.device_link;
  }
}

TEST(CollectTPM, NoDeviceNodeMeansNoTPM) {
  const FixtureTree tree;
  tree.file("/sys/class/tpm/tpm0/tpm_version_major", "2\n");
  tree.file("/sys/class/tpm/tpm0/device/modalias", "acpi:IFX0102:\n");
  tree.link("/dev/tpmrm0", "missing");
  EXPECT_EQ(collectTPM(tree.root()), TPMFacts{});
}

TEST(CollectTPM, FactsComeFromTpm0WhicheverNodeExists) {
  const FixtureTree tree;
  tree.file("/dev/tpm0", "");
  tree.file("/sys/class/tpm/tpm0/tpm_version_major", "2\n");
  tree.file("/sys/class/tpm/tpm0/device/modalias", " acpi:IFX0102:\n");
  EXPECT_EQ(collectTPM(tree.root()),
            (TPMFacts{true, "2", "hardware", "acpi:IFX0102:", "/dev/tpm0"}));

  tree.file("/dev/tpmrm0", "");
  EXPECT_EQ(collectTPM(tree.root()).DevicePath, "/dev/tpmrm0");
}

TEST(CollectTPM, OpteeDeviceLinkWithoutModalias) {
  const FixtureTree tree;
  tree.file("/dev/tpmrm0", "");
  tree.dir("/sys/devices/optee-ta-bc50d971/tpm");
  tree.link("/sys/class/tpm/tpm0/device", "../../../devices/optee-ta-bc50d971/tpm");
  EXPECT_EQ(collectTPM(tree.root()), (TPMFacts{true, "", "optee", "", "/dev/tpmrm0"}));
}

}  // namespace
}  // namespace vesk::collector
