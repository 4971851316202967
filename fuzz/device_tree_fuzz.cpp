// Feeds arbitrary bytes to the device-tree property splitting: compatible entries are never
// empty and hold no NUL, and the serial number is the input without its NUL/LF tail.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "collector/steps.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  for (const auto& entry : vesk::collector::splitCompatible(raw)) {
    if (entry.empty() || entry.find('\0') != std::string::npos) std::abort();
    if (raw.find(entry) == std::string_view::npos) std::abort();
  }
  const std::string serial = vesk::collector::trimSerialNumber(raw);
  if (!raw.starts_with(serial)) std::abort();
  if (!serial.empty() && (serial.back() == '\0' || serial.back() == '\n')) std::abort();
  if (raw.substr(serial.size()).find_first_not_of(std::string_view("\0\n", 2)) !=
      std::string_view::npos) {
    std::abort();
  }
  return 0;
}
