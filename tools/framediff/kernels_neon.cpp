// 64-bit Arm kernels. NEON is part of the AArch64 baseline, so no run-time dispatch is needed.
// Differences are summed into 16-bit lanes with plain shifts, masks and adds, which are cheap
// on every core and also under an emulator (where the pairwise widening adds are not), and the
// lanes are widened to 64 bits before they can wrap.
#include "kernels.hpp"

#if FRAMEDIFF_KERNELS_NEON
#include <arm_neon.h>

#include <algorithm>

namespace framediff {

namespace {

constexpr size_t kVector = 16;
// Vectors a loop step: fewer steps, and independent sums for the core to overlap.
constexpr size_t kUnroll = 4;

uint16x8_t load_pixels(const uint8_t* p) {
  return vreinterpretq_u16_u8(vld1q_u8(p));
}

uint64x2_t widen(uint64x2_t sums, uint16x8_t partial) {
  return vpadalq_u32(sums, vpaddlq_u16(partial));
}

// Sixteen byte differences of a and b, as eight 16-bit lanes of two bytes each, added into
// `high` (the lanes' high bytes, shifted down) and `low` (their low bytes): at most 255 each.
struct ByteSums {
  uint16x8_t high = vdupq_n_u16(0);
  uint16x8_t low = vdupq_n_u16(0);

  void add(const uint8_t* a, const uint8_t* b) {
    const uint16x8_t d = vreinterpretq_u16_u8(vabdq_u8(vld1q_u8(a), vld1q_u8(b)));
    high = vsraq_n_u16(high, d, 8);
    low = vaddq_u16(low, vandq_u16(d, vdupq_n_u16(0x00FF)));
  }
  uint16x8_t first() const { return high; }
  uint16x8_t second() const { return low; }
};

// 65535 / 255 = 257 vectors before a lane of ByteSums can wrap.
constexpr size_t kByteLimit = 257;

// The channels of eight pixels of a and b, compared in place in their 16-bit lanes: red and
// blue as 0..31, summed into `red_blue`; green as green << 5, so that no shift is needed,
// summed into `green`. Widened channels are red << 3, green << 2 and blue << 3, so the total
// is 8 * red_blue + green / 8.
struct PixelSums {
  uint16x8_t red_blue = vdupq_n_u16(0);
  uint16x8_t green = vdupq_n_u16(0);

  void add(const uint8_t* a, const uint8_t* b) {
    const uint16x8_t x = load_pixels(a);
    const uint16x8_t y = load_pixels(b);
    const uint16x8_t blue = vdupq_n_u16(0x001F);
    const uint16x8_t green_bits = vdupq_n_u16(0x07E0);
    red_blue = vabaq_u16(red_blue, vshrq_n_u16(x, 11), vshrq_n_u16(y, 11));
    red_blue = vabaq_u16(red_blue, vandq_u16(x, blue), vandq_u16(y, blue));
    green = vabaq_u16(green, vandq_u16(x, green_bits), vandq_u16(y, green_bits));
  }
  uint16x8_t first() const { return red_blue; }
  uint16x8_t second() const { return green; }
};

// A green lane gains at most 63 << 5 = 2016 a vector: 32 vectors before it can wrap.
constexpr size_t kPixelLimit = 32;

// Sums every whole vector of the first n bytes of a and b into `sums` with Sums, of which
// none may take more than kLimit vectors; returns the number of bytes covered.
template <typename Sums, size_t kLimit>
size_t sum_vectors(const uint8_t* a, const uint8_t* b, size_t n, uint64x2_t sums[2]) {
  // The first Sums takes a quarter of the block and the last few vectors.
  constexpr size_t kBlock = kUnroll * (kLimit - (kUnroll - 1));
  size_t i = 0;
  while (n - i >= kVector) {
    const size_t block_end = i + std::min((n - i) / kVector, kBlock) * kVector;
    Sums s[kUnroll];
    for (; block_end - i >= kUnroll * kVector; i += kUnroll * kVector) {
      for (size_t u = 0; u < kUnroll; ++u) s[u].add(a + i + u * kVector, b + i + u * kVector);
    }
    for (; i < block_end; i += kVector) s[0].add(a + i, b + i);
    for (size_t u = 0; u < kUnroll; ++u) {
      sums[0] = widen(sums[0], s[u].first());
      sums[1] = widen(sums[1], s[u].second());
    }
  }
  return i;
}

}  // namespace

uint64_t sum_byte_diff(const uint8_t* a, const uint8_t* b, size_t n) {
  uint64x2_t sums[2] = {vdupq_n_u64(0), vdupq_n_u64(0)};
  const size_t i = sum_vectors<ByteSums, kByteLimit>(a, b, n, sums);
  return vaddvq_u64(vaddq_u64(sums[0], sums[1])) + sum_byte_diff_scalar(a + i, b + i, n - i);
}

uint64_t sum_rgb565_diff(const uint8_t* a, const uint8_t* b, size_t pixels) {
  uint64x2_t sums[2] = {vdupq_n_u64(0), vdupq_n_u64(0)};
  const size_t i = sum_vectors<PixelSums, kPixelLimit>(a, b, 2 * pixels, sums);
  return 8 * vaddvq_u64(sums[0]) + vaddvq_u64(sums[1]) / 8 +
         sum_rgb565_diff_scalar(a + i, b + i, pixels - i / 2);
}

}  // namespace framediff

#endif
