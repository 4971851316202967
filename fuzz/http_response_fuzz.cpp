// HttpResponseReader on arbitrary bytes as they would arrive from a peer: the first byte chooses
// the size of the pieces fed (1 to 64) and whether the answer is to a HEAD request; the rest is
// fed in those pieces, then the connection ends. It must not crash, must keep the body within
// its cap, and must end either complete or broken, never both.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/http_response_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr std::size_t cap = 4096;
  const std::size_t piece = (data[0] & 0x3fU) + 1U;
  vesk::http::HttpResponseReader reader(cap, (data[0] & 0x80U) != 0U);
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  while (!rest.empty()) {
    const std::size_t n = rest.size() < piece ? rest.size() : piece;
    reader.feed(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  reader.feed_end();
  if (reader.body().size() > cap) std::abort();
  if (reader.complete() == reader.failure().has_value()) std::abort();
  if (reader.complete() && !reader.headers_done()) std::abort();
  if (reader.headers_done() && (reader.status() < 100 || reader.status() > 999)) std::abort();
  return 0;
}
