#include "compare.hpp"

#include <algorithm>
#include <cassert>

#include "kernels.hpp"

namespace framediff {

namespace {

constexpr Failure kShortRead{nullptr, 0};

uint64_t sum_diff(Comparison comparison, const uint8_t* a, const uint8_t* b, size_t length) {
  if (comparison == Comparison::bytes) return sum_byte_diff(a, b, length);
  // An odd last byte forms no pixel and adds nothing.
  return sum_rgb565_diff(a, b, length / 2);
}

}  // namespace

std::expected<uint64_t, Failure> compare_files(const char* image_path, const char* reference_path,
                                               uint64_t size, Comparison comparison,
                                               std::span<uint8_t> scratch, size_t window) {
  auto image = ImageFile::open(image_path, window);
  if (!image) return std::unexpected(Failure{"fopen", image.error()});
  if (size == 0) return std::unexpected(kShortRead);
  auto reference = ImageFile::open(reference_path, window);
  return compare_opened(*image, reference, size, comparison, scratch);
}

std::expected<uint64_t, Failure> compare_opened(ImageFile& image,
                                                std::expected<ImageFile, int>& reference,
                                                uint64_t size, Comparison comparison,
                                                std::span<uint8_t> scratch) {
  assert(scratch.size() >= 4);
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
