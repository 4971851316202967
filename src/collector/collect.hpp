#pragma once

// The device facts that the registration payload reports, read from the Linux pseudo-files
// under /proc, /sys, /etc and /dev. Collection never fails as a whole: a fact that cannot be
// read is left empty.

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/writer.hpp"

namespace vesk::collector {

// Strings from /proc/cpuinfo.
struct CPUFacts {
  std::string Model;
  std::string Hardware;
  std::string Serial;
  bool operator==(const CPUFacts&) const = default;
};

// The machine and boot identifiers and the CPU strings.
struct SystemFacts {
  std::string MachineID;
  std::string BootID;
  CPUFacts CPU;
  bool operator==(const SystemFacts&) const = default;
};

// The device tree's compatible list (most specific first) and serial number.
struct DeviceTreeFacts {
  std::vector<std::string> Compatible;
  std::string SerialNumber;
  bool operator==(const DeviceTreeFacts&) const = default;
};

// The firmware's DMI identity strings.
struct DMIFacts {
  std::string BoardSerial;
  std::string BoardVendor;
  std::string BoardName;
  std::string ProductSerial;
  std::string ProductName;
  bool operator==(const DMIFacts&) const = default;
};

// The trusted platform module: Type is "optee", "hardware" or "firmware", empty without one.
struct TPMFacts {
  bool Present = false;
  std::string Version;
  std::string Type;
  std::string Modalias;
  std::string DevicePath;
  bool operator==(const TPMFacts&) const = default;
};

// Whether the firmware declares a TPM (an ACPI TPM2 or TCPA table, or an available device-tree
// node whose compatible names a TPM binding) that has no device node under `root` yet: its
// driver, often a module that udev loads, may still be binding it.
bool declaredTPMPending(const std::string& root = "/");

// Whether the EFI variables exist and Secure Boot is on.
struct SecureBootFacts {
  bool Available = false;
  bool Enabled = false;
  bool operator==(const SecureBootFacts&) const = default;
};

// A physical network interface and its MAC address as the kernel prints it.
struct NetworkInterface {
  std::string Name;
  std::string MAC;
  bool operator==(const NetworkInterface&) const = default;
};

// Everything Collect found; an empty text means the fact was not found.
struct HardwareFacts {
  SystemFacts System;
  DeviceTreeFacts DeviceTree;
  DMIFacts DMI;
  TPMFacts TPM;
  SecureBootFacts SecureBoot;
  std::vector<NetworkInterface> NetworkInterfaces;
  bool operator==(const HardwareFacts&) const = default;
};

// Collect's settings.
struct options {
  // Where warnings go; it must outlive the call.
  base::Writer* out = &base::discard_writer();
  // The directory that /proc, /sys, /etc and /dev are under.
  std::string root = "/";
};

// One setting of Collect.
using Option = std::function<void(options&)>;

// Sends Collect's warnings to `out`, which must outlive the call.
Option WithOutput(base::Writer& out);

// Reads the pseudo-files under `root` instead of "/" (a fixture tree in tests).
Option WithRoot(std::string root);

// Gathers every fact; options apply in order, the last one wins.
HardwareFacts Collect(std::initializer_list<Option> opts = {});

// The longest fact file that is read; a longer one counts as unreadable.
inline constexpr std::size_t kMaxFactSize = std::size_t{64} * 1024;

// The whole content of the fact file at `path`, read the way every fact is: only a regular file
// (procfs and sysfs attributes are; a FIFO or a device is not) of at most maxFactSize bytes,
// opened so that it cannot block. Anything else fails, and the fact counts as unreadable.
base::Result<std::string> readFact(const std::string& path);

}  // namespace vesk::collector
