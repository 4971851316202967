#include "compare.hpp"

#include <algorithm>
#include <cassert>

#include "image_file.hpp"
#include "kernels.hpp"

namespace framediff {

namespace {

constexpr Failure kShortRead{nullptr, 0};

uint64_t sum_diff(Comparison comparison, std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (comparison == Comparison::bytes) return sum_byte_diff(a.data(), b.data(), a.size());
  // An odd last byte forms no pixel and adds nothing.
  return sum_rgb565_diff(a.data(), b.data(), a.size() / 2);
}

}  // namespace

std::expected<uint64_t, Failure> compare_files(const char* image_path, const char* reference_path,
                                               uint64_t size, Comparison comparison,
                                               std::span<uint8_t> scratch) {
  assert(scratch.size() >= 4);
  // Pieces of even length, so that a pixel never straddles two of them.
  const size_t piece = scratch.size() / 4 * 2;
  const std::span<uint8_t> image_piece = scratch.first(piece);
  const std::span<uint8_t> reference_piece = scratch.subspan(piece, piece);

  auto image = ImageFile::open(image_path);
  if (!image) return std::unexpected(Failure{"fopen", image.error()});
  if (size == 0) return std::unexpected(kShortRead);

  // A reference that cannot be opened or read only decides the outcome once the image has
  // been read and closed without fault, so the image is read on after such a failure.
  auto reference = ImageFile::open(reference_path);
  bool reference_ok = reference.has_value();
  uint64_t total = 0;
  for (uint64_t left = size; left > 0;) {
    const size_t length = static_cast<size_t>(std::min<uint64_t>(left, piece));
    if (!image->read(image_piece.first(length))) return std::unexpected(kShortRead);
    if (reference_ok) {
      reference_ok = reference->read(reference_piece.first(length));
      if (reference_ok) {
        total += sum_diff(comparison, image_piece.first(length), reference_piece.first(length));
      }
    }
    left -= length;
  }

  if (auto closed = image->close(); !closed) {
    return std::unexpected(Failure{"fclose", closed.error()});
  }
  if (!reference) return std::unexpected(Failure{"fopen", reference.error()});
  if (!reference_ok) return std::unexpected(kShortRead);
  if (auto closed = reference->close(); !closed) {
    return std::unexpected(Failure{"fclose", closed.error()});
  }
  return total;
}

}  // namespace framediff
