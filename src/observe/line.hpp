#pragma once

// Outside texts in the observer's lines (each stamped, by base::stamped, with the time of the
// observation it speaks about) are cut to a fixed length.

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::observe {

// Longest outside text (error, log entry, warning) put in a line, in bytes.
inline constexpr std::size_t kTextLimit = 200;

// `s` when it is at most kTextLimit bytes long, else its first kTextLimit bytes and "...".
std::string truncate(std::string_view s);

}  // namespace vesk::observe
