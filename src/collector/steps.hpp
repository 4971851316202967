#pragma once

// The steps of Collect, one source each. Every step reads its fixed paths under `root`
// ("/" on a device).

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "collector/records.hpp"

namespace vesk::collector {

// Modalias prefixes of discrete TPM chips.
inline constexpr std::string_view kKnownHWPrefixes[] = {"acpi:STM", "acpi:NTC", "acpi:IFX",
                                                        "acpi:BCM", "acpi:INTC"};

// The fixed path `abs` (starting with "/") under `root`.
std::string rooted(const std::string& root, std::string_view abs);

// The fact file at `path` (see readFact) without white space at both ends; empty when
// unreadable.
std::string readTrimmed(const std::string& path);

// Whether `path` exists, following symbolic links.
bool pathExists(const std::string& path);

// Machine and boot identifiers and the CPU strings.
SystemFacts collectSystem(const std::string& root);

// The most of /proc/cpuinfo that is read; a machine with hundreds of cores has a few hundred
// KiB. The whole lines before it count.
inline constexpr std::size_t kMaxCPUInfoSize = std::size_t{4} * 1024 * 1024;

// The CPU strings of /proc/cpuinfo.
CPUFacts parseCPUInfo(const std::string& root);

// The CPU strings of cpuinfo text: the first model, the last hardware and serial. A line over
// 64 KiB ends the reading.
CPUFacts parseCPUInfoText(std::string_view text);

// The compatible list and serial number of /proc/device-tree.
DeviceTreeFacts collectDeviceTree(const std::string& root);

// The trimmed, non-empty NUL-separated strings of a compatible property.
std::vector<std::string> splitCompatible(std::string_view raw);

// A serial-number property without its trailing NUL and line-feed bytes.
std::string trimSerialNumber(std::string_view raw);

// The DMI identity attributes.
DMIFacts collectDMI(const std::string& root);

// The trimmed DMI attribute `name`, empty when unreadable.
std::string readDMI(const std::string& root, std::string_view name);

// The TPM's presence, version and kind; the sysfs facts always come from tpm0.
TPMFacts collectTPM(const std::string& root);

// "optee", "hardware" or "firmware" for a modalias and the TPM's sysfs directory (with "/").
std::string classifyTPM(std::string_view modalias, const std::string& dir);

// Whether EFI variables are available, and whether Secure Boot is enabled.
SecureBootFacts collectSecureBoot(const std::string& root);

// The physical interfaces with a MAC address, in name order; fails when the list of
// interfaces cannot be read.
base::Result<std::vector<NetworkInterface>> collectNetwork(const std::string& root);

// Whether interface `name` is backed by a device (not a bridge or a virtual interface).
bool isPhysicalInterface(const std::string& root, const std::string& name);

}  // namespace vesk::collector
