#include <unistd.h>

#include "base/text.hpp"
#include "collector/steps.hpp"

namespace vesk::collector {

namespace {

bool containsOptee(std::string_view text) {
  return base::ascii_lower(text).find("optee") != std::string::npos;
}

}  // namespace

TPMFacts collectTPM(const std::string& root) {
  TPMFacts facts;
  for (const char* node : {"/dev/tpmrm0", "/dev/tpm0"}) {
    if (pathExists(rooted(root, node))) {
      facts.DevicePath = node;
      break;
    }
  }
  if (facts.DevicePath.empty()) return facts;
  facts.Present = true;
  const std::string dir = rooted(root, "/sys/class/tpm/tpm0/");
  facts.Version = readTrimmed(dir + "tpm_version_major");
  facts.Modalias = readTrimmed(dir + "device/modalias");
  facts.Type = classifyTPM(facts.Modalias, dir);
  return facts;
}

std::string classifyTPM(std::string_view modalias, const std::string& dir) {
  if (containsOptee(modalias)) return "optee";
  const std::string link = dir + "device";
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n > 0 && containsOptee(std::string_view(target.data(), static_cast<std::size_t>(n)))) {
    return "optee";
  }
  for (const std::string_view prefix : knownHWPrefixes) {
    if (modalias.starts_with(prefix)) return "hardware";
  }
  return "firmware";
}

}  // namespace vesk::collector
