#include "image_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace framediff {

namespace {

FaultGuard* volatile active_guard = nullptr;

uint64_t monotonic_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// A window that took longer than this to map shows a page cache in small pieces (as a file
// just written leaves it), each of which costs a page table entry to map and a TLB flush to
// unmap: copying the rest with read(2) is then cheaper. Read back from storage, the pages
// come in larger pieces and map at least twice as fast, though now and then a window is slow
// too.
// Judged only on windows large enough to tell, and only a run of slow ones counts.
constexpr size_t kJudgedWindow = 1 << 20;
constexpr int kSlowWindowsInARow = 3;
constexpr uint64_t slowest_mapping_ns(size_t bytes) {
  return 20000 + bytes / 20;
}

}  // namespace

std::expected<ImageFile, int> ImageFile::open(const char* path, size_t window) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  struct stat info;
  const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  // Only a hint for files not yet in the page cache: a failure changes nothing.
  (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return ImageFile(fd, regular ? static_cast<uint64_t>(info.st_size) : 0, window);
}

ImageFile::ImageFile(ImageFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      mappable_(other.mappable_),
      window_size_(other.window_size_),
      position_(other.position_),
      window_(std::exchange(other.window_, nullptr)),
      window_length_(other.window_length_),
      window_offset_(other.window_offset_),
      was_mapped_(other.was_mapped_),
      streaming_(other.streaming_),
      slow_windows_(other.slow_windows_) {}

ImageFile::~ImageFile() {
  unmap();
  if (fd_ >= 0) ::close(fd_);
}

const uint8_t* ImageFile::next(size_t length, std::span<uint8_t> buffer) {
  if (!streaming_ && window_size_ > 0 && length <= mappable_ && position_ <= mappable_ - length) {
    if (const uint8_t* bytes = map(length)) {
      position_ += length;
      return bytes;
    }
  }
  return read(length, buffer);
}

const uint8_t* ImageFile::map(size_t length) {
  if (window_ == nullptr || position_ < window_offset_ ||
      position_ + length > window_offset_ + window_length_) {
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    const auto whole_pages = [page](uint64_t bytes) { return (bytes + page - 1) / page * page; };
    const uint64_t offset = position_ / page * page;
    const uint64_t wanted = std::max<uint64_t>(window_size_, position_ + length - offset);
    const size_t mapped = static_cast<size_t>(std::min(wanted, mappable_ - offset));
    // The next window takes the place of the last where it fits: the same addresses, no
    // search for a free range, and an emulator's bookkeeping of them does not grow.
    void* place = nullptr;
    int fixed = 0;
    if (window_ != nullptr && mapped <= window_length_) {
      place = window_;
      fixed = MAP_FIXED;
    } else {
      unmap();
    }
    if (slow_windows_ >= kSlowWindowsInARow) {
      unmap();
      mappable_ = 0;
      return nullptr;
    }
    // The pages are mapped in one go: far cheaper than a fault for every few of them.
    const uint64_t start = mapped >= kJudgedWindow ? monotonic_ns() : 0;
    void* address = mmap(place, mapped, PROT_READ, MAP_SHARED | MAP_POPULATE | fixed, fd_,
                         static_cast<off_t>(offset));
    if (start != 0) {
      const bool slow = monotonic_ns() - start > slowest_mapping_ns(mapped);
      slow_windows_ = slow ? slow_windows_ + 1 : 0;
    }
    if (address == MAP_FAILED) {
      // This file system or this much address space will not do: read(2) from here on.
      unmap();
      mappable_ = 0;
      return nullptr;
    }
    if (fixed != 0 && whole_pages(mapped) < whole_pages(window_length_)) {
      munmap(window_ + whole_pages(mapped), whole_pages(window_length_) - whole_pages(mapped));
    }
    window_ = static_cast<uint8_t*>(address);
    window_length_ = mapped;
    window_offset_ = offset;
    was_mapped_ = true;
  }
  return window_ + (position_ - window_offset_);
}

void ImageFile::unmap() {
  if (window_ == nullptr) return;
  munmap(window_, window_length_);
  window_ = nullptr;
}

const uint8_t* ImageFile::read(size_t length, std::span<uint8_t> buffer) {
  if (!streaming_) {
    unmap();
    streaming_ = true;
    // Reading goes on where the mapped bytes ended.
    if (position_ > 0 && lseek(fd_, static_cast<off_t>(position_), SEEK_SET) < 0) return nullptr;
  }
  for (size_t done = 0; done < length;) {
    const ssize_t got = ::read(fd_, buffer.data() + done, length - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return nullptr;
    done += static_cast<size_t>(got);
  }
  position_ += length;
  return buffer.data();
}

bool ImageFile::maps(const void* address) const {
  const auto* byte = static_cast<const uint8_t*>(address);
  return window_ != nullptr && byte >= window_ && byte < window_ + window_length_;
}

bool ImageFile::still_holds(uint64_t size) const {
  if (!was_mapped_) return true;
  struct stat info;
  return fstat(fd_, &info) == 0 && static_cast<uint64_t>(info.st_size) >= size;
}

std::expected<void, int> ImageFile::close() {
  unmap();
  if (::close(std::exchange(fd_, -1)) != 0) return std::unexpected(errno);
  return {};
}

FaultGuard::FaultGuard(const ImageFile* first, const ImageFile* second) : files_{first, second} {
  active_guard = this;
  struct sigaction action {};
  action.sa_sigaction = on_bus_error;
  // Not blocked in its own handler, which leaves by siglongjmp: the next SIGBUS still counts.
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, &previous_);
}

FaultGuard::~FaultGuard() {
  sigaction(SIGBUS, &previous_, nullptr);
  active_guard = nullptr;
}

int FaultGuard::run(void* function, void (*call)(void*)) {
  if (sigsetjmp(jump_, 0) != 0) return hit_;
  armed_ = 1;
  call(function);
  armed_ = 0;
  return -1;
}

void FaultGuard::on_bus_error(int signal, siginfo_t* info, void* /*context*/) {
  FaultGuard* guard = active_guard;
  if (guard == nullptr) return;
  if (guard->armed_ != 0) {
    for (int i = 0; i < 2; ++i) {
      if (guard->files_[i] != nullptr && guard->files_[i]->maps(info->si_addr)) {
        guard->armed_ = 0;
        guard->hit_ = i;
        siglongjmp(guard->jump_, 1);
      }
    }
  }
  // Not a page of ours: whatever handled SIGBUS before takes it, as if the guard were not
  // there. A fault recurs when this handler returns; a sent signal is sent again.
  sigaction(signal, &guard->previous_, nullptr);
  if (info->si_code <= 0) raise(signal);
}

}  // namespace framediff
