#include "compare.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "kernels.hpp"
#include "scratch_files_test_support.hpp"

namespace framediff {
namespace {

class CompareFiles : public ScratchFiles {
 protected:
  std::string missing() const { return dir_ / "missing"; }
};

// Files of every awkward length against pieces of a few bytes: pieces end inside a pixel
// never, inside a vector always, and the last piece may hold an odd byte. Read by one
// thread, or by two that take every other piece.
TEST_F(CompareFiles, SumsAcrossPieceBoundariesLikeWholeFiles) {
  std::mt19937 random(99);
  std::uniform_int_distribution<int> byte(0, 255);
  for (const auto& [scratch_size, threads] :
       {std::pair{4, 1}, {6, 1}, {66, 1}, {8, 2}, {18, 2}, {66, 2}}) {
    std::vector<uint8_t> scratch(static_cast<size_t>(scratch_size));
    for (const size_t size : {1, 2, 3, 5, 31, 32, 33, 100, 1001}) {
      std::vector<uint8_t> a(size), b(size);
      for (size_t i = 0; i < size; ++i) {
        a[i] = static_cast<uint8_t>(byte(random));
        b[i] = static_cast<uint8_t>(byte(random));
      }
      const std::string image = write("a", a), reference = write("b", b);
      SCOPED_TRACE(testing::Message()
                   << "scratch " << scratch_size << " threads " << threads << " size " << size);
      EXPECT_EQ(compare_files(image.c_str(), reference.c_str(), size, Comparison::bytes, scratch,
                              kDefaultWindow, threads),
                sum_byte_diff_scalar(a.data(), b.data(), size));
      EXPECT_EQ(compare_files(image.c_str(), reference.c_str(), size, Comparison::rgb565, scratch,
                              kDefaultWindow, threads),
                sum_rgb565_diff_scalar(a.data(), b.data(), size / 2));
    }
  }
}

// The size was taken before the read; each file may have changed since. Whatever happens,
// the outcome is the first failure of: open image, read image whole, close image, open
// reference, read reference whole, close reference. Pieces of 4 bytes put the shortfall of a
// 9-byte file into the last of three pieces; two threads with pieces of 2 bytes, into the
// last of five, which the first thread reads, and the shortfall of a 7-byte file read as 8
// bytes into the last of four, which the second thread reads.
TEST_F(CompareFiles, FailureOrderIsThatOfReadingTheImageWholeFirst) {
  const std::vector<uint8_t> ten(10, 7), nine(9, 7), seven(7, 7), zero(10, 0);
  const std::string full = write("full", ten), shrunk = write("shrunk", nine);
  const std::string seven_bytes = write("seven", seven);
  const std::string zeros = write("zeros", zero), empty = write("empty", {});
  const struct {
    const char* what;
    std::string image, reference;
    uint64_t size;
    const char* call;  // nullptr: a short read, which has no message
    int error;
  } cases[] = {
      {"image missing", missing(), full, 10, "fopen", ENOENT},
      {"reference missing", full, missing(), 10, "fopen", ENOENT},
      {"image shrunk", shrunk, full, 10, nullptr, 0},
      {"reference shrunk", full, shrunk, 10, nullptr, 0},
      {"image shrunk in its last piece", seven_bytes, full, 8, nullptr, 0},
      {"reference shrunk in its last piece", full, seven_bytes, 8, nullptr, 0},
      {"image shrunk beats reference missing", shrunk, missing(), 10, nullptr, 0},
      {"empty image fails before the reference is opened", empty, missing(), 0, nullptr, 0},
      {"empty image missing", missing(), empty, 0, "fopen", ENOENT},
      {"reference is a directory", full, dir_, 10, nullptr, 0},
  };
  std::vector<uint8_t> scratch(8);
  for (const int threads : {1, 2}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << ", threads " << threads);
      const auto result = compare_files(c.image.c_str(), c.reference.c_str(), c.size,
                                        Comparison::bytes, scratch, kDefaultWindow, threads);
      ASSERT_FALSE(result.has_value()) << *result;
      EXPECT_STREQ(result.error().call, c.call);
      EXPECT_EQ(result.error().error, c.error);
    }
    // A file that grew since its size was taken is compared up to that size.
    EXPECT_EQ(compare_files(full.c_str(), zeros.c_str(), 5, Comparison::bytes, scratch,
                            kDefaultWindow, threads),
              5 * 7u);
  }
}

}  // namespace
}  // namespace framediff
