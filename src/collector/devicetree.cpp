#include <optional>
#include <utility>

#include "base/file.hpp"
#include "base/text.hpp"
#include "collector/fact_file.hpp"
#include "collector/steps.hpp"

namespace vesk::collector {

namespace {

// The compatible property as readFact reads a fact, except that one over the cap keeps what
// matters most, its first entries (the board's own): the whole NUL-terminated entries within
// the cap. Nothing when the file cannot be read.
std::optional<std::string> readCompatible(const std::string& path) {
  auto content = base::read_regular_file_head(path, kMaxFactSize);
  if (!content) return std::nullopt;
  if (content->size() > kMaxFactSize) {
    // The entry that the cap cuts is left out, with all that follows.
    const auto last_nul = content->rfind('\0', kMaxFactSize - 1);
    content->resize(last_nul == std::string::npos ? 0 : last_nul + 1);
  }
  return std::move(*content);
}

}  // namespace

DeviceTreeFacts collectDeviceTree(const std::string& root) {
  DeviceTreeFacts facts;
  if (auto raw = readCompatible(rooted(root, "/proc/device-tree/compatible"))) {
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
