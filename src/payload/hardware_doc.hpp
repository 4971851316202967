#pragma once

// The records that the hardware document is encoded from, and the mappers that fill them from
// the collected facts. Absent objects and empty texts are left out of the encoding.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "collector/hardware.hpp"

namespace vesk::payload {

struct dmiDoc {
  std::string board_vendor, board_name, product_name;
};

struct deviceTreeDoc {
  std::string compatible;
};

struct cpuDoc {
  std::string model;
};

struct platformDoc {
  std::optional<dmiDoc> dmi;
  std::optional<deviceTreeDoc> device_tree;
  std::optional<cpuDoc> cpu;
};

struct tpmChipDoc {
  bool present = false;
  std::string version, type, modalias, device_path;
};

struct secureBootDoc {
  bool available = false, enabled = false;
};

struct networkIfaceDoc {
  std::string name, mac;
};

struct hardwareDoc {
  std::string machine_id;
  std::string hostname;
  std::optional<platformDoc> platform;
  tpmChipDoc tpm;
  secureBootDoc secure_boot;
  std::vector<networkIfaceDoc> network_interfaces;
};

// The published DMI strings (never the serials).
dmiDoc mapDMI(const collector::DMIFacts& dmi);
// The most specific compatible string only (never the serial number).
deviceTreeDoc mapDeviceTree(const collector::DeviceTreeFacts& dt);
// The CPU model (never the hardware or serial strings).
cpuDoc mapCPU(const collector::CPUFacts& cpu);
// The TPM facts one to one.
tpmChipDoc mapTPM(const collector::TPMFacts& tpm);
// One entry per interface, in order.
std::vector<networkIfaceDoc> mapNetwork(const std::vector<collector::NetworkInterface>& ifaces);
// The platform object, or nothing when it would hold no member.
std::optional<platformDoc> mapPlatform(const collector::HardwareFacts& facts);

// The host name: /etc/hostname under `root` trimmed (even when that leaves nothing), else the
// operating system's, else empty.
std::string readHostname(const std::string& root);

// The document as ordered JSON, keys in document order, empty members left out.
nlohmann::ordered_json to_json(const hardwareDoc& doc);

}  // namespace vesk::payload
