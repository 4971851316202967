/*
 * Turns two device-tree properties into text, each read on its own, so that a failed read leaves
 * only its own field empty.
 */
#include "base/text.hpp"
#include "collector/steps.hpp"

namespace vesk::collector {

DeviceTreeFacts collectDeviceTree(const std::string& root) {
  DeviceTreeFacts facts;
  if (auto raw = readFact(rooted(root, "/proc/device-tree/compatible"))) {
    facts.Compatible = splitCompatible(*raw);
  }
  if (auto raw = readFact(rooted(root, "/proc/device-tree/serial-number"))) {
    facts.SerialNumber = trimSerialNumber(*raw);
  }
  return facts;
}

std::vector<std::string> splitCompatible(std::string_view raw) {
  std::vector<std::string> entries;
  for (;;) {
    const auto nul = raw.find('\0');
    // The last piece needs no closing NUL: `nul` is then npos and substr takes the rest.
    const std::string_view piece = base::trim_space(raw.substr(0, nul));
    if (!piece.empty()) entries.emplace_back(piece);
    if (nul == std::string_view::npos) break;
    raw.remove_prefix(nul + 1);
  }
  return entries;
}

std::string trimSerialNumber(std::string_view raw) {
  // The length is needed: a view made from the bare literal would end at its leading NUL and trim
  // nothing.
  return std::string(base::trim_right(raw, std::string_view("\0\n", 2)));
}

}  // namespace vesk::collector
