#pragma once

// The device facts that Collect gathers, one record per source, each text empty when its fact
// was not found.

#include <string>
#include <vector>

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

}  // namespace vesk::collector
