// 64-bit Arm kernels. NEON is part of the AArch64 baseline, so no run-time dispatch is needed.
// Differences are summed into 16-bit lanes with plain adds and shifting adds, which are cheap
// on every core and also under an emulator (where the pairwise widening adds are not), and the
// lanes are widened to 64 bits before they can wrap.
#include "kernels.hpp"

#if FRAMEDIFF_KERNELS_NEON
#include <arm_neon.h>

#include <algorithm>

namespace framediff {

namespace {

constexpr size_t kVector = 16;

uint16x8_t load_pixels(const uint8_t* p) {
  return vreinterpretq_u16_u8(vld1q_u8(p));
}

uint64x2_t widen(uint64x2_t sums, uint16x8_t partial) {
  return vpadalq_u32(sums, vpaddlq_u16(partial));
}

// Eight 16-bit lanes of two byte differences each, d, summed two ways: `all` adds the lanes
// whole, so that it wraps, and `high` adds their high bytes. Within 257 vectors no lane's true
// sum of low bytes passes 65535, so all - (high << 8), modulo 2^16, is that sum: the split
// costs one add a vector, not a mask and an add.
struct SplitBytes {
  uint16x8_t all = vdupq_n_u16(0);
  uint16x8_t high = vdupq_n_u16(0);

  void add(uint8x16_t d) {
    all = vaddq_u16(all, vreinterpretq_u16_u8(d));
    high = vsraq_n_u16(high, vreinterpretq_u16_u8(d), 8);
  }
  uint16x8_t low() const { return vsubq_u16(all, vshlq_n_u16(high, 8)); }
};

// Sixteen byte differences of a and b; parts: their high bytes, their low bytes.
struct ByteSums {
  static constexpr size_t kParts = 2;
  // 65535 / 255 = 257 vectors before a lane can wrap.
  static constexpr size_t kLimit = 257;
  // Independent sums a loop step: fewer steps, and chains for the core to overlap; eight
  // fill the 32 vector registers without spilling.
  static constexpr size_t kUnroll = 8;
  SplitBytes bytes;

  void add(const uint8_t* a, const uint8_t* b) { bytes.add(vabdq_u8(vld1q_u8(a), vld1q_u8(b))); }
  uint16x8_t part(size_t i) const { return i == 0 ? bytes.high : bytes.low(); }
};

// The channels of eight pixels of a and b, compared where they lie. Masked with 0xF81F, a
// pixel's low byte is its blue (0..31) and its high byte its widened red (red << 3), so one
// byte difference serves both; green is compared masked in place (green << 5) and its
// difference shifted down. Parts: widened red, blue, green; the total is
// red + 8 * blue + 4 * green.
struct PixelSums {
  static constexpr size_t kParts = 3;
  // The red and blue bytes bound it, as in ByteSums; a green lane gains at most 63 a vector.
  static constexpr size_t kLimit = 257;
  // With three sums each, more than four would spill to the stack.
  static constexpr size_t kUnroll = 4;
  SplitBytes red_blue;
  uint16x8_t green = vdupq_n_u16(0);

  void add(const uint8_t* a, const uint8_t* b) {
    const uint16x8_t x = load_pixels(a);
    const uint16x8_t y = load_pixels(b);
    const uint16x8_t red_blue_bits = vdupq_n_u16(0xF81F);
    const uint16x8_t green_bits = vdupq_n_u16(0x07E0);
    red_blue.add(vabdq_u8(vreinterpretq_u8_u16(vandq_u16(x, red_blue_bits)),
                          vreinterpretq_u8_u16(vandq_u16(y, red_blue_bits))));
    green = vsraq_n_u16(green, vabdq_u16(vandq_u16(x, green_bits), vandq_u16(y, green_bits)), 5);
  }
  uint16x8_t part(size_t i) const {
    return i == 0 ? red_blue.high : i == 1 ? red_blue.low() : green;
  }
};

// Sums every whole vector of the first n bytes of a and b into `sums`, a pair of 64-bit
// lanes for each of Sums' parts, never adding more than Sums::kLimit vectors into one Sums;
// returns the number of bytes covered.
template <typename Sums>
size_t sum_vectors(const uint8_t* a, const uint8_t* b, size_t n, uint64x2_t sums[]) {
  constexpr size_t kUnroll = Sums::kUnroll;
  // The first Sums takes its share of the block and the last few vectors.
  constexpr size_t kBlock = kUnroll * (Sums::kLimit - (kUnroll - 1));
  size_t i = 0;
  while (n - i >= kVector) {
    const size_t block_end = i + std::min((n - i) / kVector, kBlock) * kVector;
    Sums s[kUnroll];
    for (; block_end - i >= kUnroll * kVector; i += kUnroll * kVector) {
      for (size_t u = 0; u < kUnroll; ++u) s[u].add(a + i + u * kVector, b + i + u * kVector);
    }
    for (; i < block_end; i += kVector) s[0].add(a + i, b + i);
    for (size_t u = 0; u < kUnroll; ++u) {
      for (size_t p = 0; p < Sums::kParts; ++p) sums[p] = widen(sums[p], s[u].part(p));
    }
  }
  return i;
}

}  // namespace

uint64_t sum_byte_diff(const uint8_t* a, const uint8_t* b, size_t n) {
  uint64x2_t sums[ByteSums::kParts] = {vdupq_n_u64(0), vdupq_n_u64(0)};
  const size_t i = sum_vectors<ByteSums>(a, b, n, sums);
  return vaddvq_u64(vaddq_u64(sums[0], sums[1])) + sum_byte_diff_scalar(a + i, b + i, n - i);
}

uint64_t sum_rgb565_diff(const uint8_t* a, const uint8_t* b, size_t pixels) {
  uint64x2_t sums[PixelSums::kParts] = {vdupq_n_u64(0), vdupq_n_u64(0), vdupq_n_u64(0)};
  const size_t i = sum_vectors<PixelSums>(a, b, 2 * pixels, sums);
  return vaddvq_u64(sums[0]) + 8 * vaddvq_u64(sums[1]) + 4 * vaddvq_u64(sums[2]) +
         sum_rgb565_diff_scalar(a + i, b + i, pixels - i / 2);
}

}  // namespace framediff

#endif
