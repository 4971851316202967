// One image file, read front to back so memory does not grow with its size: a regular file
// through a window of its pages in the page cache, mapped in turn along the file; what cannot
// be mapped (a pipe, a device, a file system that refuses) with read(2) into a buffer.
#pragma once

#include <csetjmp>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <type_traits>

namespace framediff {

// Bytes of a file mapped at a time: enough that mapping costs little per byte, few enough
// that the resident mapped pages stay few.
inline constexpr size_t kDefaultWindow = 2 << 20;

class ImageFile {
 public:
  // Opens `path` for reading; the error is the errno open(2) left. `window` is the size of
  // the mapped window (a multiple of the page size); 0 reads with read(2) only.
  static std::expected<ImageFile, int> open(const char* path, size_t window = kDefaultWindow);

  ImageFile(ImageFile&& other) noexcept;
  ImageFile& operator=(ImageFile&&) = delete;
  // Closes a file still open, ignoring errors: only failure paths leave one open.
  ~ImageFile();

  // The next `length` bytes of the file: inside the mapped window, or read into `buffer` (at
  // least `length` bytes) where the file cannot be mapped. nullptr when the file ends or
  // fails first. The bytes stay valid until the next call. Mapped bytes of a file that has
  // shrunk since raise SIGBUS when read: read them under a FaultGuard.
  const uint8_t* next(size_t length, std::span<uint8_t> buffer);

  // Whether `address` lies in the mapped window. Safe in a signal handler.
  bool maps(const void* address) const;
  // Whether any bytes came from a mapping.
  bool was_mapped() const { return was_mapped_; }
  // The descriptor of a regular file not yet read from, which may be read at any offset with
  // pread(2) instead of next(); -1 for anything else.
  int unread_regular_fd() const { return mappable_ > 0 && position_ == 0 ? fd_ : -1; }

  // Whether the file still has `size` bytes. Needed after reading through a mapping: a file
  // that shrank inside its last page shows zeros there instead of failing.
  bool still_holds(uint64_t size) const;

  // Closes the file; the error is the errno close(2) left.
  std::expected<void, int> close();

 private:
  ImageFile(int fd, uint64_t mappable, size_t window)
      : fd_(fd), mappable_(mappable), window_size_(window) {}

  const uint8_t* map(size_t length);
  const uint8_t* read(size_t length, std::span<uint8_t> buffer);
  void unmap();

  int fd_;
  // Bytes from the start that may be mapped: a regular file's size when opened, else 0.
  uint64_t mappable_;
  size_t window_size_;
  uint64_t position_ = 0;
  // The mapped window: window_length_ bytes from file offset window_offset_.
  uint8_t* window_ = nullptr;
  size_t window_length_ = 0;
  uint64_t window_offset_ = 0;
  bool was_mapped_ = false;
  // Once read(2) has been used, it is used to the end, from the file offset.
  bool streaming_ = false;
  // How many windows in a row took long to map; after a few the rest is read with read(2).
  int slow_windows_ = 0;
};

// While it lives, a SIGBUS on a page mapped by a watched file (the page vanished because the
// file shrank) ends the computation run() is in, instead of the process. A SIGBUS anywhere
// else ends the process as it would without a guard. One guard at a time.
class FaultGuard {
 public:
  FaultGuard(const ImageFile* first, const ImageFile* second);
  FaultGuard(const FaultGuard&) = delete;
  FaultGuard& operator=(const FaultGuard&) = delete;
  ~FaultGuard();

  // Calls `function`; returns -1 when it finished, or 0 (first) or 1 (second): which file's
  // vanished page cut it short. `function` must hold nothing that needs cleaning up.
  template <typename Function>
  int run(Function&& function) {
    return run(&function, [](void* f) { (*static_cast<std::remove_reference_t<Function>*>(f))(); });
  }

 private:
  // Out of line, so that sigsetjmp's frame holds nothing of the caller's.
  int run(void* function, void (*call)(void*));
  static void on_bus_error(int signal, siginfo_t* info, void* context);

  const ImageFile* files_[2];
  sigjmp_buf jump_;
  volatile sig_atomic_t armed_ = 0;
  volatile sig_atomic_t hit_ = -1;
  struct sigaction previous_ {};
};

}  // namespace framediff
