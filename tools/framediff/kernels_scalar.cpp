// The portable kernels: the reference the vector code is tested against, and the whole
// implementation on targets without a vector version.
#include "kernels.hpp"

namespace framediff {

namespace {

uint64_t abs_diff(uint32_t x, uint32_t y) {
  return x > y ? x - y : y - x;
}

// Read byte by byte so the result does not depend on the host's byte order.
uint16_t load_pixel(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

}  // namespace

uint64_t sum_byte_diff_scalar(const uint8_t* a, const uint8_t* b, size_t n) {
  uint64_t total = 0;
  for (size_t i = 0; i < n; ++i) total += abs_diff(a[i], b[i]);
  return total;
}

uint64_t sum_rgb565_diff_scalar(const uint8_t* a, const uint8_t* b, size_t pixels) {
  uint64_t total = 0;
  for (size_t i = 0; i < pixels; ++i) {
    const uint32_t wa = widen_rgb565(load_pixel(a + 2 * i));
    const uint32_t wb = widen_rgb565(load_pixel(b + 2 * i));
    for (int shift = 0; shift < 32; shift += 8) {
      total += abs_diff((wa >> shift) & 0xFF, (wb >> shift) & 0xFF);
    }
  }
  return total;
}

#if FRAMEDIFF_KERNELS_SCALAR
uint64_t sum_byte_diff(const uint8_t* a, const uint8_t* b, size_t n) {
  return sum_byte_diff_scalar(a, b, n);
}

uint64_t sum_rgb565_diff(const uint8_t* a, const uint8_t* b, size_t pixels) {
  return sum_rgb565_diff_scalar(a, b, pixels);
}
#endif

}  // namespace framediff
