#pragma once

// The boxes of every banner the program prints, and the start banner on the console.

#include <string>
#include <string_view>

namespace vesk::provision {

// The inner width of every banner box; each box line is two characters wider.
inline constexpr std::size_t kBannerWidth = 38;

// "+" followed by `width` dashes and "+".
std::string boxBorder(std::size_t width);

// `text` centred between "|" edges in `width` bytes (the odd space goes right); a longer text is
// cut to its first `width` bytes.
std::string boxLine(std::string_view text, std::size_t width);

// Writes the start banner to /dev/console (silently skipped when the console cannot be opened
// or written), then the START line to standard output.
void printStartBanner(std::string_view flow);

}  // namespace vesk::provision
