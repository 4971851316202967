// Streams two equally sized files side by side and sums their differences.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "image_file.hpp"

namespace framediff {

enum class Comparison { bytes, rgb565 };

// Why a comparison failed: the library call that failed and its errno, or no call at all
// when a file yields fewer bytes than its size, which is reported by exit status alone.
struct Failure {
  const char* call;  // "fopen", "fclose" or nullptr
  int error;
};

// Reads `size` bytes of the image, then of the reference, and sums the differences.
// The outcome is that of reading the image whole, closing it, then reading the reference
// whole: an image failure wins over any failure of the reference, and an empty image is a
// failure. Regular files are read through mapped windows of `window` bytes (see ImageFile);
// `scratch` holds one piece of each file read with read(2) at a time; at least 4 bytes. With
// `threads` 2, two regular files, and 8 bytes of scratch or more, two threads share the work
// instead: each copies every other piece of both files with pread(2) into its half of
// `scratch` and sums it.
std::expected<uint64_t, Failure> compare_files(const char* image, const char* reference,
                                               uint64_t size, Comparison comparison,
                                               std::span<uint8_t> scratch,
                                               size_t window = kDefaultWindow, int threads = 1);

// The same, from the point where both files have been opened: the image, and the reference
// or the errno its opening left.
std::expected<uint64_t, Failure> compare_opened(ImageFile& image,
                                                std::expected<ImageFile, int>& reference,
                                                uint64_t size, Comparison comparison,
                                                std::span<uint8_t> scratch, int threads = 1);

}  // namespace framediff
