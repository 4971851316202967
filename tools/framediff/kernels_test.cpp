#include "kernels.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace framediff {
namespace {

TEST(WidenRgb565, PlacesEachChannelInItsOwnByteWithoutReplication) {
  const struct {
    uint16_t pixel;
    uint32_t widened;
  } cases[] = {
      {0x0000, 0x00000000}, {0x001F, 0x0000F800}, {0x07E0, 0x00FC0000},
      {0xF800, 0xF8000000}, {0xFFFF, 0xF8FCF800}, {0x0841, 0x08080800},
  };
  for (const auto& c : cases) EXPECT_EQ(widen_rgb565(c.pixel), c.widened) << std::hex << c.pixel;
}

std::vector<uint8_t> random_bytes(std::mt19937& random, size_t n) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<uint8_t> bytes(n);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(byte(random));
  return bytes;
}

// Every length across several vector widths and unrolled blocks, from every alignment, so
// that each split between vector loop and scalar tail is taken.
TEST(Kernels, MatchScalarReferenceAtEveryLengthAndAlignment) {
  std::mt19937 random(1234);
  constexpr size_t kMaxLength = 300;
  const std::vector<uint8_t> a = random_bytes(random, kMaxLength + 8);
  const std::vector<uint8_t> b = random_bytes(random, kMaxLength + 8);
  for (size_t offset_a = 0; offset_a < 4; ++offset_a) {
    for (size_t offset_b = 0; offset_b < 4; ++offset_b) {
      const uint8_t* x = a.data() + offset_a;
      const uint8_t* y = b.data() + offset_b;
      for (size_t n = 0; n <= kMaxLength; ++n) {
        SCOPED_TRACE(testing::Message() << "offsets " << offset_a << "," << offset_b << " n " << n);
        ASSERT_EQ(sum_byte_diff(x, y, n), sum_byte_diff_scalar(x, y, n));
        ASSERT_EQ(sum_rgb565_diff(x, y, n / 2), sum_rgb565_diff_scalar(x, y, n / 2));
      }
    }
  }
}

// Extreme values on long runs: partial sums held in narrow lanes must not wrap, and the
// order of the two inputs must not matter.
TEST(Kernels, LargestDifferencesOverLongRunsDoNotOverflow) {
  const size_t n = (1 << 20) + 17;
  const std::vector<uint8_t> ones(n, 0xFF);
  const std::vector<uint8_t> zeros(n, 0x00);
  EXPECT_EQ(sum_byte_diff(ones.data(), zeros.data(), n), 255u * n);
  EXPECT_EQ(sum_byte_diff(zeros.data(), ones.data(), n), 255u * n);
  // 0xFFFF against 0x0000 widens to 248 + 252 + 248 per pixel.
  EXPECT_EQ(sum_rgb565_diff(ones.data(), zeros.data(), n / 2), 748u * (n / 2));
  EXPECT_EQ(sum_rgb565_diff(zeros.data(), ones.data(), n / 2), 748u * (n / 2));
}

// The largest differences at every whole number of vectors up to a few of the vector code's
// blocks: a narrow lane that the last vectors of a block overfill wraps at some lengths only.
TEST(Kernels, LargestDifferencesAtEveryRunLengthDoNotOverflow) {
  constexpr size_t kLongest = 100 << 10;
  const std::vector<uint8_t> ones(kLongest, 0xFF);
  const std::vector<uint8_t> zeros(kLongest, 0x00);
  for (size_t n = 0; n <= kLongest; n += 16) {
    ASSERT_EQ(sum_byte_diff(ones.data(), zeros.data(), n), 255u * n) << n;
    ASSERT_EQ(sum_rgb565_diff(zeros.data(), ones.data(), n / 2), 748u * (n / 2)) << n;
  }
}

#if FRAMEDIFF_KERNELS_SSE2
// The x86-64 variants one by one, whichever of them this CPU would pick: the same lengths and
// alignments, and the extremes over long runs.
TEST(Kernels, EachX86VariantMatchesScalarReference) {
  const struct {
    const char* name;
    uint64_t (*bytes)(const uint8_t*, const uint8_t*, size_t);
    uint64_t (*rgb565)(const uint8_t*, const uint8_t*, size_t);
    bool usable;
  } variants[] = {
      {"sse2", sum_byte_diff_sse2, sum_rgb565_diff_sse2, true},
      {"avx2", sum_byte_diff_avx2, sum_rgb565_diff_avx2, have_avx2()},
  };
  std::mt19937 random(4321);
  const std::vector<uint8_t> a = random_bytes(random, 300 + 8);
  const std::vector<uint8_t> b = random_bytes(random, 300 + 8);
  const size_t long_run = (1 << 16) + 33;
  const std::vector<uint8_t> ones(long_run, 0xFF), zeros(long_run, 0x00);
  for (const auto& v : variants) {
    if (!v.usable) continue;
    SCOPED_TRACE(v.name);
    for (size_t offset = 0; offset < 4; ++offset) {
      for (size_t n = 0; n <= 300; ++n) {
        const uint8_t* x = a.data() + offset;
        const uint8_t* y = b.data() + (3 - offset);
        ASSERT_EQ(v.bytes(x, y, n), sum_byte_diff_scalar(x, y, n)) << n;
        ASSERT_EQ(v.rgb565(x, y, n / 2), sum_rgb565_diff_scalar(x, y, n / 2)) << n;
      }
    }
    EXPECT_EQ(v.bytes(ones.data(), zeros.data(), long_run), 255u * long_run);
    EXPECT_EQ(v.rgb565(zeros.data(), ones.data(), long_run / 2), 748u * (long_run / 2));
  }
}
#endif

}  // namespace
}  // namespace framediff
