// Feeds arbitrary text to the cpuinfo parser: it must not crash, and what it keeps is a single
// trimmed value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "collector/steps.hpp"

namespace {

void check_value(std::string_view v) {
  if (v.find('\n') != std::string_view::npos) std::abort();
  if (!v.empty() && (v.front() == ' ' || v.back() == ' ' || v.back() == '\r')) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto cpu = vesk::collector::parseCPUInfoText(text);
  check_value(cpu.Model);
  check_value(cpu.Hardware);
  check_value(cpu.Serial);
  return 0;
}
