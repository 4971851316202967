#include "payload/hardware.hpp"

#include <limits.h>
#include <unistd.h>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "payload/hardware_doc.hpp"

namespace vesk::payload {

namespace {

using nlohmann::ordered_json;

void put_text(ordered_json& obj, const char* key, const std::string& value) {
  if (!value.empty()) obj[key] = value;
}

ordered_json to_json(const platformDoc& p) {
  ordered_json obj = ordered_json::object();
  if (p.dmi) {
    ordered_json dmi = ordered_json::object();
    put_text(dmi, "board_vendor", p.dmi->board_vendor);
    put_text(dmi, "board_name", p.dmi->board_name);
    put_text(dmi, "product_name", p.dmi->product_name);
    obj["dmi"] = std::move(dmi);
  }
  if (p.device_tree) {
    ordered_json dt = ordered_json::object();
    put_text(dt, "compatible", p.device_tree->compatible);
    obj["device_tree"] = std::move(dt);
  }
  if (p.cpu) {
    ordered_json cpu = ordered_json::object();
    put_text(cpu, "model", p.cpu->model);
    obj["cpu"] = std::move(cpu);
  }
  return obj;
}

ordered_json to_json(const tpmChipDoc& t) {
  ordered_json obj = {{"present", t.present}};
  put_text(obj, "version", t.version);
  put_text(obj, "type", t.type);
  put_text(obj, "modalias", t.modalias);
  put_text(obj, "device_path", t.device_path);
  return obj;
}

}  // namespace

dmiDoc mapDMI(const collector::DMIFacts& dmi) {
  return {dmi.BoardVendor, dmi.BoardName, dmi.ProductName};
}

deviceTreeDoc mapDeviceTree(const collector::DeviceTreeFacts& dt) {
  return {dt.Compatible.empty() ? std::string() : dt.Compatible.front()};
}

cpuDoc mapCPU(const collector::CPUFacts& cpu) {
  return {cpu.Model};
}

tpmChipDoc mapTPM(const collector::TPMFacts& tpm) {
  return {tpm.Present, tpm.Version, tpm.Type, tpm.Modalias, tpm.DevicePath};
}

std::vector<networkIfaceDoc> mapNetwork(const std::vector<collector::NetworkInterface>& ifaces) {
  std::vector<networkIfaceDoc> docs;
  docs.reserve(ifaces.size());
  for (const auto& i : ifaces) docs.push_back({i.Name, i.MAC});
  return docs;
}

std::optional<platformDoc> mapPlatform(const collector::HardwareFacts& facts) {
  platformDoc p;
  const auto& dmi = facts.DMI;
  if (!dmi.BoardVendor.empty() || !dmi.BoardName.empty() || !dmi.ProductName.empty()) {
    p.dmi = mapDMI(dmi);
  }
  if (!facts.DeviceTree.Compatible.empty() && !facts.DeviceTree.Compatible.front().empty()) {
    p.device_tree = mapDeviceTree(facts.DeviceTree);
  }
  if (!facts.System.CPU.Model.empty()) p.cpu = mapCPU(facts.System.CPU);
  if (!p.dmi && !p.device_tree && !p.cpu) return std::nullopt;
  return p;
}

std::string readHostname(const std::string& root) {
  std::string_view base = root;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (auto content = base::read_file(std::string(base) + "/etc/hostname")) {
    return std::string(base::trim_space(*content));
  }
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

ordered_json to_json(const hardwareDoc& doc) {
  ordered_json obj = ordered_json::object();
  put_text(obj, "machine_id", doc.machine_id);
  put_text(obj, "hostname", doc.hostname);
  if (doc.platform) obj["platform"] = to_json(*doc.platform);
  obj["tpm"] = to_json(doc.tpm);
  obj["secure_boot"] = {{"available", doc.secure_boot.available},
                        {"enabled", doc.secure_boot.enabled}};
  if (!doc.network_interfaces.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& i : doc.network_interfaces) list.push_back({{"name", i.name}, {"mac", i.mac}});
    obj["network_interfaces"] = std::move(list);
  }
  return obj;
}

base::Result<std::string> HardwareJSON(const collector::HardwareFacts& facts,
                                       const std::string& root) {
  hardwareDoc doc;
  doc.machine_id = facts.System.MachineID;
  doc.hostname = readHostname(root);
  doc.platform = mapPlatform(facts);
  doc.tpm = mapTPM(facts.TPM);
  doc.secure_boot = {facts.SecureBoot.Available, facts.SecureBoot.Enabled};
  doc.network_interfaces = mapNetwork(facts.NetworkInterfaces);
  return base::dump_compact(to_json(doc));
}

}  // namespace vesk::payload
