// parseAssertionHeaders on arbitrary text: it must not crash, and what it returns must keep the
// rules of the header block.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/assertion.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto headers = vesk::api::parseAssertionHeaders(text);
  if (!headers) return 0;
  for (const auto& [key, value] : *headers) {
    // A key comes from one line; nothing can be longer than the text it came from.
    if (key.find('\n') != std::string_view::npos || key.size() > size) std::abort();
    if (value.size() > size) std::abort();
  }
  return 0;
}
