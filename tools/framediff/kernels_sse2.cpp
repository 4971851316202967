// x86-64 kernels. SSE2 is part of the x86-64 baseline, so no run-time dispatch is needed, and
// PSADBW sums eight absolute byte differences per lane in one instruction: far faster than
// the page cache can deliver the bytes.
#include "kernels.hpp"

#if FRAMEDIFF_KERNELS_SSE2
#include <emmintrin.h>

namespace framediff {

namespace {

constexpr size_t kVector = 16;

__m128i load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

uint64_t horizontal_sum(__m128i sums) {
  return static_cast<uint64_t>(_mm_cvtsi128_si64(sums)) +
         static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
}

// Rearranges eight pixels so that byte differences equal widened-channel differences:
// red << 3 stays in the high byte, blue << 3 moves into the low byte, and green << 2 goes to
// the low byte of a second vector. The widened word's always-zero byte needs no place.
struct Channels {
  __m128i red_blue;
  __m128i green;
};

Channels split_rgb565(__m128i pixels) {
  const __m128i red = _mm_and_si128(pixels, _mm_set1_epi16(static_cast<int16_t>(0xF800)));
  const __m128i blue = _mm_and_si128(_mm_slli_epi16(pixels, 3), _mm_set1_epi16(0x00F8));
  const __m128i green = _mm_and_si128(_mm_srli_epi16(pixels, 3), _mm_set1_epi16(0x00FC));
  return {_mm_or_si128(red, blue), green};
}

}  // namespace

uint64_t sum_byte_diff(const uint8_t* a, const uint8_t* b, size_t n) {
  __m128i sums = _mm_setzero_si128();
  size_t i = 0;
  for (; i + kVector <= n; i += kVector) {
    sums = _mm_add_epi64(sums, _mm_sad_epu8(load(a + i), load(b + i)));
  }
  return horizontal_sum(sums) + sum_byte_diff_scalar(a + i, b + i, n - i);
}

uint64_t sum_rgb565_diff(const uint8_t* a, const uint8_t* b, size_t pixels) {
  constexpr size_t kPixels = kVector / 2;
  __m128i sums = _mm_setzero_si128();
  size_t i = 0;
  for (; i + kPixels <= pixels; i += kPixels) {
    const Channels x = split_rgb565(load(a + 2 * i));
    const Channels y = split_rgb565(load(b + 2 * i));
    sums = _mm_add_epi64(sums, _mm_sad_epu8(x.red_blue, y.red_blue));
    sums = _mm_add_epi64(sums, _mm_sad_epu8(x.green, y.green));
  }
  return horizontal_sum(sums) + sum_rgb565_diff_scalar(a + 2 * i, b + 2 * i, pixels - i);
}

}  // namespace framediff

#endif
