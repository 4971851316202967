// 64-bit Arm kernels. NEON is part of the AArch64 baseline, so no run-time dispatch is needed.
// Absolute differences are added pairwise into 16-bit lanes, which are widened to 64 bits
// before they can wrap.
#include "kernels.hpp"

#if FRAMEDIFF_KERNELS_NEON
#include <arm_neon.h>

#include <algorithm>

namespace framediff {

namespace {

constexpr size_t kVector = 16;

// A 16-bit lane gains at most 2 * 255 per pairwise add, and 65535 / 510 = 128.
constexpr size_t kBlockAdds = 128;

uint64x2_t widen_partial(uint64x2_t sums, uint16x8_t partial) {
  return vpadalq_u32(sums, vpaddlq_u16(partial));
}

// Rearranges eight pixels so that byte differences equal widened-channel differences:
// red << 3 stays in the high byte, blue << 3 moves into the low byte, and green << 2 goes to
// the low byte of a second vector. The widened word's always-zero byte needs no place.
struct Channels {
  uint8x16_t red_blue;
  uint8x16_t green;
};

Channels split_rgb565(const uint8_t* p) {
  const uint16x8_t pixels = vreinterpretq_u16_u8(vld1q_u8(p));
  const uint16x8_t red = vandq_u16(pixels, vdupq_n_u16(0xF800));
  const uint16x8_t blue = vandq_u16(vshlq_n_u16(pixels, 3), vdupq_n_u16(0x00F8));
  const uint16x8_t green = vandq_u16(vshrq_n_u16(pixels, 3), vdupq_n_u16(0x00FC));
  return {vreinterpretq_u8_u16(vorrq_u16(red, blue)), vreinterpretq_u8_u16(green)};
}

}  // namespace

uint64_t sum_byte_diff(const uint8_t* a, const uint8_t* b, size_t n) {
  uint64x2_t sums = vdupq_n_u64(0);
  size_t i = 0;
  while (n - i >= kVector) {
    const size_t block_end = i + std::min((n - i) / kVector, kBlockAdds) * kVector;
    uint16x8_t partial = vdupq_n_u16(0);
    for (; i < block_end; i += kVector) {
      partial = vpadalq_u8(partial, vabdq_u8(vld1q_u8(a + i), vld1q_u8(b + i)));
    }
    sums = widen_partial(sums, partial);
  }
  return vaddvq_u64(sums) + sum_byte_diff_scalar(a + i, b + i, n - i);
}

uint64_t sum_rgb565_diff(const uint8_t* a, const uint8_t* b, size_t pixels) {
  constexpr size_t kPixels = kVector / 2;
  uint64x2_t sums = vdupq_n_u64(0);
  size_t i = 0;
  while (pixels - i >= kPixels) {
    // Two pairwise adds per step, so half as many steps per block.
    const size_t block_end = i + std::min((pixels - i) / kPixels, kBlockAdds / 2) * kPixels;
    uint16x8_t partial = vdupq_n_u16(0);
    for (; i < block_end; i += kPixels) {
      const Channels x = split_rgb565(a + 2 * i);
      const Channels y = split_rgb565(b + 2 * i);
      partial = vpadalq_u8(partial, vabdq_u8(x.red_blue, y.red_blue));
      partial = vpadalq_u8(partial, vabdq_u8(x.green, y.green));
    }
    sums = widen_partial(sums, partial);
  }
  return vaddvq_u64(sums) + sum_rgb565_diff_scalar(a + 2 * i, b + 2 * i, pixels - i);
}

}  // namespace framediff

#endif
