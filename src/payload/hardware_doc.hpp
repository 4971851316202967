#pragma once

// The pieces of the hardware document, each mapped from the collected facts: objects with keys
// in document order, empty texts left out.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "collector/collect.hpp"

namespace vesk::payload {

// The published DMI strings (never the serials).
nlohmann::ordered_json mapDMI(const collector::DMIFacts& dmi);
// The most specific compatible string only (never the serial number).
nlohmann::ordered_json mapDeviceTree(const collector::DeviceTreeFacts& dt);
// The CPU model (never the hardware or serial strings).
nlohmann::ordered_json mapCPU(const collector::CPUFacts& cpu);
// The TPM facts one to one; "present" always.
nlohmann::ordered_json mapTPM(const collector::TPMFacts& tpm);
// One {"name","mac"} entry per interface, in order.
nlohmann::ordered_json mapNetwork(const std::vector<collector::NetworkInterface>& ifaces);
// The platform object, or nothing when it would hold no member.
std::optional<nlohmann::ordered_json> mapPlatform(const collector::HardwareFacts& facts);

// The host name: /etc/hostname under `root` trimmed (even when that leaves nothing), else the
// operating system's, else empty. The file is read as every device fact is (collector::readFact):
// a FIFO, a device or an oversized file there counts as unreadable.
std::string readHostname(const std::string& root);

}  // namespace vesk::payload
