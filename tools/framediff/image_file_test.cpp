#include "image_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "compare.hpp"
#include "kernels.hpp"
#include "scratch_files_test_support.hpp"

namespace framediff {
namespace {

const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));

// ThreadSanitizer keeps SIGBUS to itself: a program's handler never sees it.
#if defined(__SANITIZE_THREAD__)
constexpr bool kBusErrorsReachHandlers = false;
#else
constexpr bool kBusErrorsReachHandlers = true;
#endif

class ImageFiles : public ScratchFiles {
 protected:
  static std::vector<uint8_t> random_bytes(size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<uint8_t> bytes(n);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(byte(random));
    return bytes;
  }
};

// Windows of one page against pieces that do not divide a page: pieces straddle windows, and
// the last window is cut short by the end of the file.
TEST_F(ImageFiles, MappedWindowsSumLikeWholeFiles) {
  for (const size_t size : {kPage - 1, kPage, 3 * kPage + 1, 5 * kPage + 333}) {
    const std::vector<uint8_t> a = random_bytes(size, 1), b = random_bytes(size, 2);
    const std::string image = write("a", a), reference = write("b", b);
    for (const size_t window : {size_t{0}, kPage, 2 * kPage, kDefaultWindow}) {
      std::vector<uint8_t> scratch(4 * 250);
      SCOPED_TRACE(testing::Message() << "size " << size << " window " << window);
      EXPECT_EQ(
          compare_files(image.c_str(), reference.c_str(), size, Comparison::bytes, scratch, window),
          sum_byte_diff_scalar(a.data(), b.data(), size));
      EXPECT_EQ(compare_files(image.c_str(), reference.c_str(), size, Comparison::rgb565, scratch,
                              window),
                sum_rgb565_diff_scalar(a.data(), b.data(), size / 2));
    }
  }
}

// Two threads, each copying every other piece of both files with pread(2), sum like one.
TEST_F(ImageFiles, TwoThreadsSumLikeWholeFiles) {
  for (const size_t size : {kPage - 1, 5 * kPage + 333, size_t{3} << 20}) {
    const std::vector<uint8_t> a = random_bytes(size, 1), b = random_bytes(size, 2);
    const std::string image = write("a", a), reference = write("b", b);
    std::vector<uint8_t> scratch(4 * 128 * 1024);
    SCOPED_TRACE(testing::Message() << "size " << size);
    EXPECT_EQ(compare_files(image.c_str(), reference.c_str(), size, Comparison::bytes, scratch,
                            kDefaultWindow, 2),
              sum_byte_diff_scalar(a.data(), b.data(), size));
    EXPECT_EQ(compare_files(image.c_str(), reference.c_str(), size, Comparison::rgb565, scratch,
                            kDefaultWindow, 2),
              sum_rgb565_diff_scalar(a.data(), b.data(), size / 2));
  }
}

// A file that shrinks after it was opened: its pages past the new end vanish from the mapping,
// and reading them raises SIGBUS; within the last page it shows zeros instead. Either way the
// file yields fewer bytes than its size: the short read of a file read with read(2), without a
// message, and the image's failure still comes first.
TEST_F(ImageFiles, FileThatShrinksAfterOpeningIsAShortRead) {
  const size_t size = 6 * kPage + 100;
  const std::vector<uint8_t> bytes = random_bytes(size, 3);
  const struct {
    const char* what;
    bool image_shrinks;
    bool reference_shrinks;
    size_t new_size;
  } cases[] = {
      {"image to a page boundary", true, false, 2 * kPage},
      {"reference to a page boundary", false, true, 2 * kPage},
      {"both, the image's failure first", true, true, 2 * kPage},
      {"image inside its last page", true, false, size - 10},
      {"reference inside its last page", false, true, size - 10},
      {"image to nothing", true, false, 0},
  };
  for (const int threads : {1, 2}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << ", threads " << threads);
      // Two threads copy with pread(2): no mapping, no SIGBUS.
      if (threads == 1 && c.new_size % kPage == 0 && !kBusErrorsReachHandlers) continue;
      const std::string image = write("a", bytes), reference = write("b", bytes);
      auto opened_image = ImageFile::open(image.c_str(), 2 * kPage);
      auto opened_reference = ImageFile::open(reference.c_str(), 2 * kPage);
      ASSERT_TRUE(opened_image.has_value() && opened_reference.has_value());
      if (c.image_shrinks) {
        ASSERT_EQ(truncate(image.c_str(), static_cast<off_t>(c.new_size)), 0);
      }
      if (c.reference_shrinks) {
        ASSERT_EQ(truncate(reference.c_str(), static_cast<off_t>(c.new_size)), 0);
      }
      std::vector<uint8_t> scratch(4 * kPage);
      const auto result = compare_opened(*opened_image, opened_reference, size, Comparison::bytes,
                                         scratch, threads);
      ASSERT_FALSE(result.has_value()) << *result;
      EXPECT_EQ(result.error().call, nullptr);
    }
  }
}

// The pages were mapped and present when the file shrank under them.
TEST_F(ImageFiles, GuardTurnsAVanishedMappedPageIntoAResult) {
  if (!kBusErrorsReachHandlers) GTEST_SKIP() << "SIGBUS does not reach the guard";
  const std::vector<uint8_t> bytes(4 * kPage, 9);
  const std::string path = write("a", bytes), other = write("b", bytes);
  auto file = ImageFile::open(path.c_str(), 4 * kPage);
  auto bystander = ImageFile::open(other.c_str(), 4 * kPage);
  ASSERT_TRUE(file.has_value() && bystander.has_value());
  std::vector<uint8_t> buffer(4 * kPage);
  const uint8_t* mapped = file->next(4 * kPage, buffer);
  const uint8_t* unharmed = bystander->next(4 * kPage, buffer);
  ASSERT_TRUE(file->maps(mapped) && bystander->maps(unharmed));
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(kPage)), 0);

  uint64_t total = 0;
  FaultGuard guard(&*bystander, &*file);
  EXPECT_EQ(guard.run([&] { total = sum_byte_diff(unharmed, mapped, 4 * kPage); }), 1);
  EXPECT_EQ(total, 0u);
  // The guard stays usable, and what still exists is read as before.
  EXPECT_EQ(guard.run([&] { total = sum_byte_diff(unharmed, mapped, kPage); }), -1);
  EXPECT_EQ(total, 0u);
  EXPECT_FALSE(file->still_holds(4 * kPage));
  EXPECT_TRUE(bystander->still_holds(4 * kPage));
}

// A SIGBUS that is not about a watched mapping still ends the process.
TEST_F(ImageFiles, GuardLeavesOtherBusErrorsFatal) {
  const std::string path = write("a", std::vector<uint8_t>(2 * kPage, 1));
  const std::string watched = write("b", std::vector<uint8_t>(2 * kPage, 1));
  EXPECT_DEATH(
      {
        const int fd = ::open(path.c_str(), O_RDONLY);
        auto* unwatched =
            static_cast<volatile uint8_t*>(mmap(nullptr, 2 * kPage, PROT_READ, MAP_SHARED, fd, 0));
        if (ftruncate(::open(path.c_str(), O_WRONLY), 0) != 0) std::_Exit(3);
        auto file = ImageFile::open(watched.c_str());
        std::vector<uint8_t> buffer(2 * kPage);
        if (file->next(2 * kPage, buffer) == nullptr) std::_Exit(4);
        FaultGuard guard(&*file, nullptr);
        guard.run([&] { (void)unwatched[kPage]; });
        std::_Exit(0);
      },
      "");
}

// What cannot be mapped is read with read(2): a pipe, here as the image.
TEST_F(ImageFiles, PipeIsReadWithRead) {
  const size_t size = 3 * 128 * 1024 + 7;
  const std::vector<uint8_t> a = random_bytes(size, 4), b = random_bytes(size, 5);
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string reference = write("b", b);
  std::thread writer([&] {
    std::FILE* file = std::fopen(fifo.c_str(), "wb");
    if (file == nullptr) return;
    std::fwrite(a.data(), 1, a.size(), file);
    std::fclose(file);
  });
  std::vector<uint8_t> scratch(2 * 128 * 1024);
  const auto result =
      compare_files(fifo.c_str(), reference.c_str(), size, Comparison::bytes, scratch);
  writer.join();
  EXPECT_EQ(result, sum_byte_diff_scalar(a.data(), b.data(), size));
}

}  // namespace
}  // namespace framediff
