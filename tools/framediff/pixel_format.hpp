// The pixel formats -f accepts, as four-character codes in the style of V4L2.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>

namespace framediff {

// Packs four ASCII characters into a code, the first character in the lowest byte.
constexpr uint32_t fourcc(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) |
         static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}

inline constexpr uint32_t kGrey = fourcc('G', 'R', 'E', 'Y');
// 16-bit RGB565, the only format whose pixels are widened before comparing.
inline constexpr uint32_t kRgb565 = fourcc('R', 'G', 'B', 'P');

struct PixelFormat {
  const char* name;
  uint32_t code;
};

inline constexpr PixelFormat kPixelFormats[] = {
    {"bayer", fourcc('B', 'A', '8', '1')}, {"yuyv", fourcc('Y', 'U', 'Y', 'V')},
    {"yvyu", fourcc('Y', 'V', 'Y', 'U')},  {"uyvy", fourcc('U', 'Y', 'V', 'Y')},
    {"vyuy", fourcc('V', 'Y', 'U', 'Y')},  {"rgb", kRgb565},
};

// The code of the format called `name` (case-sensitive), or nothing for an unknown name.
inline std::optional<uint32_t> find_pixel_format(const char* name) {
  for (const PixelFormat& format : kPixelFormats) {
    if (std::strcmp(format.name, name) == 0) return format.code;
  }
  return std::nullopt;
}

}  // namespace framediff
