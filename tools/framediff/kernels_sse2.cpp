// x86-64 kernels. SSE2 is part of the x86-64 baseline; AVX2 doubles the width where the CPU
// has it, chosen once at run time. PSADBW sums eight absolute byte differences per 64-bit
// lane in one instruction, so the sums cost little next to bringing the bytes in from memory.
#include "kernels.hpp"

#if FRAMEDIFF_KERNELS_SSE2
#include <immintrin.h>

namespace framediff {

namespace {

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

#define FRAMEDIFF_AVX2 __attribute__((target("avx2")))

FRAMEDIFF_AVX2 __m256i load256(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

FRAMEDIFF_AVX2 uint64_t horizontal_sum256(__m256i sums) {
  return horizontal_sum(
      _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1)));
}

struct Channels256 {
  __m256i red_blue;
  __m256i green;
};

// split_rgb565 for sixteen pixels.
FRAMEDIFF_AVX2 Channels256 split_rgb565(__m256i pixels) {
  const __m256i red = _mm256_and_si256(pixels, _mm256_set1_epi16(static_cast<int16_t>(0xF800)));
  const __m256i blue = _mm256_and_si256(_mm256_slli_epi16(pixels, 3), _mm256_set1_epi16(0x00F8));
  const __m256i green = _mm256_and_si256(_mm256_srli_epi16(pixels, 3), _mm256_set1_epi16(0x00FC));
  return {_mm256_or_si256(red, blue), green};
}

// Decided before main, without the guard (and the C++ runtime behind it) of a static local.
const bool use_avx2 = have_avx2();

}  // namespace

bool have_avx2() {
  // Needed before main, where the CPU model may not have been read yet.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

uint64_t sum_byte_diff_sse2(const uint8_t* a, const uint8_t* b, size_t n) {
  __m128i sums = _mm_setzero_si128();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    sums = _mm_add_epi64(sums, _mm_sad_epu8(load(a + i), load(b + i)));
  }
  return horizontal_sum(sums) + sum_byte_diff_scalar(a + i, b + i, n - i);
}

uint64_t sum_rgb565_diff_sse2(const uint8_t* a, const uint8_t* b, size_t pixels) {
  __m128i sums = _mm_setzero_si128();
  size_t i = 0;
  for (; i + 8 <= pixels; i += 8) {
    const Channels x = split_rgb565(load(a + 2 * i));
    const Channels y = split_rgb565(load(b + 2 * i));
    sums = _mm_add_epi64(sums, _mm_sad_epu8(x.red_blue, y.red_blue));
    sums = _mm_add_epi64(sums, _mm_sad_epu8(x.green, y.green));
  }
  return horizontal_sum(sums) + sum_rgb565_diff_scalar(a + 2 * i, b + 2 * i, pixels - i);
}

// Two vectors a step, into two sums, so that the adds of one do not wait on the other's.
FRAMEDIFF_AVX2 uint64_t sum_byte_diff_avx2(const uint8_t* a, const uint8_t* b, size_t n) {
  __m256i sums0 = _mm256_setzero_si256();
  __m256i sums1 = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    sums0 = _mm256_add_epi64(sums0, _mm256_sad_epu8(load256(a + i), load256(b + i)));
    sums1 = _mm256_add_epi64(sums1, _mm256_sad_epu8(load256(a + i + 32), load256(b + i + 32)));
  }
  return horizontal_sum256(_mm256_add_epi64(sums0, sums1)) +
         sum_byte_diff_sse2(a + i, b + i, n - i);
}

FRAMEDIFF_AVX2 uint64_t sum_rgb565_diff_avx2(const uint8_t* a, const uint8_t* b, size_t pixels) {
  __m256i sums0 = _mm256_setzero_si256();
  __m256i sums1 = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 16 <= pixels; i += 16) {
    const Channels256 x = split_rgb565(load256(a + 2 * i));
    const Channels256 y = split_rgb565(load256(b + 2 * i));
    sums0 = _mm256_add_epi64(sums0, _mm256_sad_epu8(x.red_blue, y.red_blue));
    sums1 = _mm256_add_epi64(sums1, _mm256_sad_epu8(x.green, y.green));
  }
  return horizontal_sum256(_mm256_add_epi64(sums0, sums1)) +
         sum_rgb565_diff_sse2(a + 2 * i, b + 2 * i, pixels - i);
}

uint64_t sum_byte_diff(const uint8_t* a, const uint8_t* b, size_t n) {
  return use_avx2 ? sum_byte_diff_avx2(a, b, n) : sum_byte_diff_sse2(a, b, n);
}

uint64_t sum_rgb565_diff(const uint8_t* a, const uint8_t* b, size_t pixels) {
  return use_avx2 ? sum_rgb565_diff_avx2(a, b, pixels) : sum_rgb565_diff_sse2(a, b, pixels);
}

}  // namespace framediff

#endif
