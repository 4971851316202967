// The difference kernels: sums of absolute byte differences, as read or after RGB565 widening.
#pragma once

#include <cstddef>
#include <cstdint>

namespace framediff {

// Widens one RGB565 pixel to a 32-bit word whose little-endian bytes are 0, blue << 3,
// green << 2, red << 3. The low bits of each channel stay 0: nothing is replicated.
constexpr uint32_t widen_rgb565(uint16_t pixel) {
  const uint32_t blue = (pixel & 0x1Fu) << 3;
  const uint32_t green = ((pixel >> 5) & 0x3Fu) << 2;
  const uint32_t red = static_cast<uint32_t>(pixel >> 11) << 3;
  return blue << 8 | green << 16 | red << 24;
}

// Sum of |a[i] - b[i]| over n bytes, with the fastest code this target has.
uint64_t sum_byte_diff(const uint8_t* a, const uint8_t* b, size_t n);

// Sum of the byte differences of the widened pixels of a and b, each holding `pixels`
// little-endian RGB565 pixels, without materialising the widened words.
uint64_t sum_rgb565_diff(const uint8_t* a, const uint8_t* b, size_t pixels);

// Plain one-element-at-a-time versions: the definition the vector code must match, and
// the tails the vector loops leave over.
uint64_t sum_byte_diff_scalar(const uint8_t* a, const uint8_t* b, size_t n);
uint64_t sum_rgb565_diff_scalar(const uint8_t* a, const uint8_t* b, size_t pixels);

}  // namespace framediff

// Which vector implementation this build uses; exactly one of the kernels_*.cpp files
// provides sum_byte_diff and sum_rgb565_diff.
#if defined(__SSE2__)
#define FRAMEDIFF_KERNELS_SSE2 1
#elif defined(__aarch64__) && defined(__ARM_NEON) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define FRAMEDIFF_KERNELS_NEON 1
#else
#define FRAMEDIFF_KERNELS_SCALAR 1
#endif

#if FRAMEDIFF_KERNELS_SSE2
namespace framediff {

// The x86-64 variants, each tested on its own: sum_byte_diff and sum_rgb565_diff use AVX2
// where have_avx2() says the CPU has it, else SSE2.
bool have_avx2();
uint64_t sum_byte_diff_sse2(const uint8_t* a, const uint8_t* b, size_t n);
uint64_t sum_rgb565_diff_sse2(const uint8_t* a, const uint8_t* b, size_t pixels);
uint64_t sum_byte_diff_avx2(const uint8_t* a, const uint8_t* b, size_t n);
uint64_t sum_rgb565_diff_avx2(const uint8_t* a, const uint8_t* b, size_t pixels);

}  // namespace framediff
#endif
