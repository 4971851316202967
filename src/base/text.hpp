#pragma once

// Small text helpers: trimming white space and cutting long texts for display.

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::base {

// `s` without leading and trailing white space: the ASCII " \t\n\v\f\r" and the Unicode white
// space characters (U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000).
std::string_view trim_space(std::string_view s);

// `s` unchanged when it is at most `limit` bytes long, otherwise its first `limit` bytes
// followed by "..." (the cut counts bytes, so it may split a multi-byte character).
std::string truncate(std::string_view s, std::size_t limit = 200);

}  // namespace vesk::base
