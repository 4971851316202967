#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.hpp"
#include "collector/steps.hpp"

namespace vesk::collector {

namespace {

// Longest cpuinfo line that is read, line feed not counted.
constexpr std::size_t max_line = std::size_t{64} * 1024;

// The file's content up to a read error, or up to a line too long to be parsed anyway.
std::string readCPUInfo(const std::string& path) {
  std::string content;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return content;
  char buf[16384];
  std::size_t line_start = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    const auto last_lf = content.rfind('\n');
    if (last_lf != std::string::npos) line_start = last_lf + 1;
    if (content.size() - line_start > max_line) break;
  }
  ::close(fd);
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
    if (line.size() > max_line) break;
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
