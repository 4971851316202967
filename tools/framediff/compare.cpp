#include "compare.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>

#include "kernels.hpp"

namespace framediff {

namespace {

constexpr Failure kShortRead{nullptr, 0};

uint64_t sum_diff(Comparison comparison, const uint8_t* a, const uint8_t* b, size_t length) {
  if (comparison == Comparison::bytes) return sum_byte_diff(a, b, length);
  // An odd last byte forms no pixel and adds nothing.
  return sum_rgb565_diff(a, b, length / 2);
}

// Reads `length` bytes at `offset` whole; false when the file ends or fails first.
bool read_at(int fd, uint8_t* buffer, size_t length, uint64_t offset) {
  for (size_t done = 0; done < length;) {
    const ssize_t got = pread(fd, buffer + done, length - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// One of two threads that share the reading and the summing of two regular files: each takes
// every other piece of both and copies it from the page cache with pread(2), as `cat` does,
// so that the two copies run at once and each overlaps the other's sum. Two threads cannot map
// at once (mapping takes the process's address space lock), but they can copy at once.
struct Half {
  int image_fd;
  int reference_fd;
  uint64_t size;
  Comparison comparison;
  uint8_t* image_piece;
  uint8_t* reference_piece;
  size_t piece;
  uint64_t first;  // the index of the first piece it takes
  // Set by either thread when the image came up short: nothing more needs reading.
  std::atomic<bool>* image_short;
  uint64_t total = 0;
  bool image_ok = true;
  bool reference_ok = true;

  void run() {
    for (uint64_t offset = first * piece; offset < size; offset += 2 * piece) {
      if (image_short->load(std::memory_order_relaxed)) return;
      const size_t length = static_cast<size_t>(std::min<uint64_t>(size - offset, piece));
      if (!read_at(image_fd, image_piece, length, offset)) {
        image_ok = false;
        image_short->store(true, std::memory_order_relaxed);
        return;
      }
      // A reference that came up short only decides the outcome once the image is known to
      // be whole, so the image is read on.
      if (!reference_ok) continue;
      reference_ok = read_at(reference_fd, reference_piece, length, offset);
      if (reference_ok) total += sum_diff(comparison, image_piece, reference_piece, length);
    }
  }
};

void* run_half(void* half) {
  static_cast<Half*>(half)->run();
  return nullptr;
}

// Sums two regular files with two threads; false, with nothing read, when a piece holds them
// or no second thread could be had.
bool compare_in_halves(int image_fd, int reference_fd, uint64_t size, Comparison comparison,
                       std::span<uint8_t> scratch, uint64_t& total, bool& image_ok,
                       bool& reference_ok) {
  // Even pieces (page-aligned when the scratch is): a pixel never straddles two of them.
  const size_t piece = scratch.size() / 8 * 2;
  if (size <= piece) return false;
  std::atomic<bool> image_short{false};
  Half halves[2] = {
      {image_fd, reference_fd, size, comparison, scratch.data(), scratch.data() + piece, piece, 0,
       &image_short},
      {image_fd, reference_fd, size, comparison, scratch.data() + 2 * piece,
       scratch.data() + 3 * piece, piece, 1, &image_short},
  };
  // The second thread starts away from this one's CPU: started beside it, it is often left
  // there to take turns with it for the whole run.
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  cpu_set_t cpus;
  const int here = sched_getcpu();
  if (here >= 0 && sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_ISSET(here, &cpus) &&
      CPU_COUNT(&cpus) > 1) {
    CPU_CLR(here, &cpus);
    (void)pthread_attr_setaffinity_np(&attributes, sizeof cpus, &cpus);
  }
  pthread_t second;
  const int started = pthread_create(&second, &attributes, run_half, &halves[1]);
  pthread_attr_destroy(&attributes);
  if (started != 0) return false;
  halves[0].run();
  pthread_join(second, nullptr);
  total = halves[0].total + halves[1].total;
  image_ok = halves[0].image_ok && halves[1].image_ok;
  reference_ok = halves[0].reference_ok && halves[1].reference_ok;
  return true;
}

}  // namespace

std::expected<uint64_t, Failure> compare_files(const char* image_path, const char* reference_path,
                                               uint64_t size, Comparison comparison,
                                               std::span<uint8_t> scratch, size_t window,
                                               int threads) {
  auto image = ImageFile::open(image_path, window);
  if (!image) return std::unexpected(Failure{"fopen", image.error()});
  if (size == 0) return std::unexpected(kShortRead);
  auto reference = ImageFile::open(reference_path, window);
  return compare_opened(*image, reference, size, comparison, scratch, threads);
}

std::expected<uint64_t, Failure> compare_opened(ImageFile& image,
                                                std::expected<ImageFile, int>& reference,
                                                uint64_t size, Comparison comparison,
                                                std::span<uint8_t> scratch, int threads) {
  assert(scratch.size() >= 4);
  // Two regular files, the common case, are read by two threads at once when asked.
  if (threads > 1 && reference && scratch.size() >= 8) {
    uint64_t total = 0;
    bool image_ok = true;
    bool reference_ok = true;
    const int image_fd = image.unread_regular_fd();
    const int reference_fd = reference->unread_regular_fd();
    if (image_fd >= 0 && reference_fd >= 0 &&
        compare_in_halves(image_fd, reference_fd, size, comparison, scratch, total, image_ok,
                          reference_ok)) {
      if (!image_ok) return std::unexpected(kShortRead);
      if (auto closed = image.close(); !closed) {
        return std::unexpected(Failure{"fclose", closed.error()});
      }
      if (!reference_ok) return std::unexpected(kShortRead);
      if (auto closed = reference->close(); !closed) {
        return std::unexpected(Failure{"fclose", closed.error()});
      }
      return total;
    }
  }

  // Pieces of even length, so that a pixel never straddles two of them.
  const size_t piece = scratch.size() / 4 * 2;
  const std::span<uint8_t> image_piece = scratch.first(piece);
  const std::span<uint8_t> reference_piece = scratch.subspan(piece, piece);

  // A reference that cannot be opened or read only decides the outcome once the image has
  // been read and closed without fault, so the image is read on after such a failure.
  bool reference_ok = reference.has_value();
  uint64_t total = 0;
  {
    FaultGuard guard(&image, reference_ok ? &*reference : nullptr);
    for (uint64_t left = size; left > 0;) {
      const size_t length = static_cast<size_t>(std::min<uint64_t>(left, piece));
      // Reading a mapped image on would only show whether it still holds its size, which
      // still_holds() tells at once.
      if (!reference_ok && image.was_mapped()) break;
      const uint8_t* x = image.next(length, image_piece);
      if (x == nullptr) return std::unexpected(kShortRead);
      if (reference_ok) {
        const uint8_t* y = reference->next(length, reference_piece);
        reference_ok = y != nullptr;
        if (reference_ok) {
          const int vanished = guard.run([&] { total += sum_diff(comparison, x, y, length); });
          if (vanished == 0) return std::unexpected(kShortRead);
          reference_ok = vanished != 1;
        }
      }
      left -= length;
    }
  }
  if (!image.still_holds(size)) return std::unexpected(kShortRead);

  if (auto closed = image.close(); !closed) {
    return std::unexpected(Failure{"fclose", closed.error()});
  }
  if (!reference) return std::unexpected(Failure{"fopen", reference.error()});
  if (!reference_ok || !reference->still_holds(size)) return std::unexpected(kShortRead);
  if (auto closed = reference->close(); !closed) {
    return std::unexpected(Failure{"fclose", closed.error()});
  }
  return total;
}

}  // namespace framediff
