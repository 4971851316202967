#include "payload/hardware.hpp"

#include <limits.h>
#include <unistd.h>

#include "base/text.hpp"
#include "collector/fact_file.hpp"
#include "payload/hardware_doc.hpp"

namespace vesk::payload {

namespace {

using nlohmann::ordered_json;

void putText(ordered_json& obj, const char* key, const std::string& value) {
  if (!value.empty()) obj[key] = value;
}

}  // namespace

ordered_json mapDMI(const collector::DMIFacts& dmi) {
  ordered_json obj = ordered_json::object();
  putText(obj, "board_vendor", dmi.BoardVendor);
  putText(obj, "board_name", dmi.BoardName);
  putText(obj, "product_name", dmi.ProductName);
  return obj;
}

ordered_json mapDeviceTree(const collector::DeviceTreeFacts& dt) {
  ordered_json obj = ordered_json::object();
  if (!dt.Compatible.empty()) putText(obj, "compatible", dt.Compatible.front());
  return obj;
}

ordered_json mapCPU(const collector::CPUFacts& cpu) {
  ordered_json obj = ordered_json::object();
  putText(obj, "model", cpu.Model);
  return obj;
}

ordered_json mapTPM(const collector::TPMFacts& tpm) {
  // Present is written even when false, so the tpm object is never empty.
  ordered_json obj = {{"present", tpm.Present}};
  putText(obj, "version", tpm.Version);
  putText(obj, "type", tpm.Type);
  putText(obj, "modalias", tpm.Modalias);
  putText(obj, "device_path", tpm.DevicePath);
  return obj;
}

ordered_json mapNetwork(const std::vector<collector::NetworkInterface>& ifaces) {
  ordered_json list = ordered_json::array();
  for (const auto& i : ifaces) list.push_back({{"name", i.Name}, {"mac", i.MAC}});
  return list;
}

std::optional<ordered_json> mapPlatform(const collector::HardwareFacts& facts) {
  ordered_json platform = ordered_json::object();
  const auto& dmi = facts.DMI;
  // Tests the same three strings that mapDMI writes, so an empty "dmi" object is never added.
  if (!dmi.BoardVendor.empty() || !dmi.BoardName.empty() || !dmi.ProductName.empty()) {
    platform["dmi"] = mapDMI(dmi);
  }
  // The list must be checked before front() is called. Only the first entry counts: {"",
  // "brcm,bcm2711"} gives no device_tree.
  if (!facts.DeviceTree.Compatible.empty() && !facts.DeviceTree.Compatible.front().empty()) {
    platform["device_tree"] = mapDeviceTree(facts.DeviceTree);
  }
  if (!facts.System.CPU.Model.empty()) platform["cpu"] = mapCPU(facts.System.CPU);
  if (platform.empty()) return std::nullopt;
  return platform;
}

std::string readHostname(const std::string& root) {
  // Trailing slashes are cut first: "/" becomes "" and gives "/etc/hostname".
  const std::string path = std::string(base::trim_right(root, "/")) + "/etc/hostname";
  // A readable but blank file returns an empty text here without asking the system, and
  // HardwareJSON then leaves the key out.
  if (auto content = collector::readFact(path)) return std::string(base::trim_space(*content));
  // The buffer is zeroed and its last byte is not offered to gethostname, so the name stays
  // terminated even if the call fills the rest.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

ordered_json HardwareJSON(const collector::HardwareFacts& facts, const std::string& root) {
  ordered_json doc = ordered_json::object();
  putText(doc, "machine_id", facts.System.MachineID);
  putText(doc, "hostname", readHostname(root));
  if (auto platform = mapPlatform(facts)) doc["platform"] = std::move(*platform);
  doc["tpm"] = mapTPM(facts.TPM);
  doc["secure_boot"] = {{"available", facts.SecureBoot.Available},
                        {"enabled", facts.SecureBoot.Enabled}};
  // No interfaces means no key at all, not an empty array.
  if (!facts.NetworkInterfaces.empty()) {
    doc["network_interfaces"] = mapNetwork(facts.NetworkInterfaces);
  }
  return doc;
}

}  // namespace vesk::payload
