/*
 * Gathers the hardware facts found under a root directory into one structure. Options are applied
 * in order, so a later one overrides an earlier one. A failed network step costs only a warning,
 * and the other facts are still returned.
 */
#include "collector/collect.hpp"

#include <sys/stat.h>

#include <utility>

#include "base/file.hpp"
#include "base/text.hpp"
#include "collector/fact_file.hpp"
#include "collector/steps.hpp"

namespace vesk::collector {

// Keeps only a pointer, so the writer must outlive the Collect call.
Option WithOutput(base::Writer& out) {
  return [w = &out](options& o) { o.out = w; };
}

Option WithRoot(std::string root) {
  return [root = std::move(root)](options& o) { o.root = root; };
}

// The path must start with a slash: "/mnt/" and "/sys" give "/mnt/sys".
std::string rooted(const std::string& root, std::string_view abs) {
  return std::string(base::trim_right(root, "/")).append(abs);
}

// An unreadable file and a blank one both give "".
std::string readTrimmed(const std::string& path) {
  auto content = readFact(path);
  return content ? std::string(base::trim_space(*content)) : std::string();
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

HardwareFacts Collect(const std::vector<Option>& opts) {
  options o;
  for (const auto& apply : opts) apply(o);
  const std::string& root = o.root;

  HardwareFacts facts;
  facts.System = collectSystem(root);
  facts.DeviceTree = collectDeviceTree(root);
  facts.DMI = collectDMI(root);
  facts.TPM = collectTPM(root);
  facts.SecureBoot = collectSecureBoot(root);
  if (auto interfaces = collectNetwork(root)) {
    facts.NetworkInterfaces = std::move(*interfaces);
  } else {
    o.out->write("warning: network info: " + interfaces.error().message() + "\n",
                 base::JournalPriority::warning);
  }
  return facts;
}

}  // namespace vesk::collector
