#include "image_file.hpp"

#include <fcntl.h>

#include <cerrno>
#include <utility>

namespace framediff {

std::expected<ImageFile, int> ImageFile::open(const char* path) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return std::unexpected(errno);
  // Every read fills a whole caller's buffer, so a stdio buffer would only add a copy.
  std::setvbuf(file, nullptr, _IONBF, 0);
  // Only a hint for files not yet in the page cache: a failure changes nothing.
  (void)posix_fadvise(fileno(file), 0, 0, POSIX_FADV_SEQUENTIAL);
  return ImageFile(file);
}

ImageFile::ImageFile(ImageFile&& other) noexcept : file_(std::exchange(other.file_, nullptr)) {}

ImageFile::~ImageFile() {
  if (file_ != nullptr) std::fclose(file_);
}

bool ImageFile::read(std::span<uint8_t> buffer) {
  return std::fread(buffer.data(), 1, buffer.size(), file_) == buffer.size();
}

std::expected<void, int> ImageFile::close() {
  const int result = std::fclose(std::exchange(file_, nullptr));
  if (result != 0) return std::unexpected(errno);
  return {};
}

}  // namespace framediff
