#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/file.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "collector/steps.hpp"

namespace vesk::collector {

namespace {

// Longest cpuinfo line that is read, line feed not counted.
constexpr std::size_t kMaxLine = std::size_t{64} * 1024;

// The file's content up to a read error, up to a line too long to be parsed anyway, or up to
// the last whole line within maxCPUInfoSize. Only a regular file is read (see readFact).
std::string readCPUInfo(const std::string& path) {
  std::string content;
  auto opened = base::open_regular_file(path);
  if (!opened) return content;
  const base::UniqueFd fd = std::move(*opened);
  char buf[16384];
  std::size_t line_start = 0;
  for (;;) {
    // One byte past the bound tells a file that ends there from a longer one.
    const std::size_t want = std::min(sizeof buf, kMaxCPUInfoSize + 1 - content.size());
    const ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    const auto last_lf = content.rfind('\n');
    if (last_lf != std::string::npos) line_start = last_lf + 1;
    if (content.size() - line_start > kMaxLine) break;
    if (content.size() > kMaxCPUInfoSize) {
      // What lies beyond is not read, and a line cut at the bound would give a cut value.
      const auto lf = content.rfind('\n', kMaxCPUInfoSize);
      content.resize(lf == std::string::npos ? 0 : lf + 1);
      break;
    }
  }
  return content;
}

}  // namespace

SystemFacts collectSystem(const std::string& root) {
  SystemFacts facts;
  facts.MachineID = readTrimmed(rooted(root, "/etc/machine-id"));
  facts.BootID = readTrimmed(rooted(root, "/proc/sys/kernel/random/boot_id"));
  facts.CPU = parseCPUInfo(root);
  return facts;
}

CPUFacts parseCPUInfo(const std::string& root) {
  return parseCPUInfoText(readCPUInfo(rooted(root, "/proc/cpuinfo")));
}

CPUFacts parseCPUInfoText(std::string_view text) {
  CPUFacts cpu;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    const std::string_view line = text.substr(0, lf);
    if (line.size() > kMaxLine) break;
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);

    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key = base::ascii_lower(base::trim_space(line.substr(0, colon)));
    const std::string_view value = base::trim_space(line.substr(colon + 1));
    if (key == "model" || key == "model name") {
      if (cpu.Model.empty()) cpu.Model = value;
    } else if (key == "hardware") {
      cpu.Hardware = value;
    } else if (key == "serial") {
      cpu.Serial = value;
    }
  }
  return cpu;
}

}  // namespace vesk::collector
