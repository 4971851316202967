// One image file, read front to back in pieces so memory does not grow with its size.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <span>

namespace framediff {

class ImageFile {
 public:
  // Opens `path` for reading; the error is the errno fopen left.
  static std::expected<ImageFile, int> open(const char* path);

  ImageFile(ImageFile&& other) noexcept;
  ImageFile& operator=(ImageFile&&) = delete;
  // Closes a file still open, ignoring errors: only failure paths leave one open.
  ~ImageFile();

  // Fills `buffer` with the next bytes of the file; false when the file ends or fails first.
  bool read(std::span<uint8_t> buffer);

  // Closes the file; the error is the errno fclose left.
  std::expected<void, int> close();

 private:
  explicit ImageFile(std::FILE* file) : file_(file) {}

  std::FILE* file_;
};

}  // namespace framediff
