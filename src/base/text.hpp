#pragma once

// Small text helpers: trimming, ASCII case, cutting long texts for display, and sizes in words. The
// one home of such helpers: other modules use these rather than their own.

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::base {

// `s` without leading and trailing white space: the ASCII " \t\n\v\f\r" and the Unicode white
// space characters (U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000).
std::string_view trim_space(std::string_view s);

// `s` without the leading and trailing bytes that occur in `chars` (ASCII sets such as " \t").
std::string_view trim(std::string_view s, std::string_view chars);

// `s` without the leading bytes that occur in `chars` (" \t" before a continued line).
std::string_view trim_left(std::string_view s, std::string_view chars);

// `s` without the trailing bytes that occur in `chars` ("https://store//" -> "https://store"
// for "/").
std::string_view trim_right(std::string_view s, std::string_view chars);

// `s` with the ASCII letters A-Z lowered; every other byte stays.
std::string ascii_lower(std::string_view s);

// The Unicode lower-case mapping of each character of `s`; bytes that are not UTF-8 become
// U+FFFD. The C.UTF-8 locale carries the full mapping whatever the process's own locale.
std::string unicode_lower(std::string_view s);

// Whether `a` and `b` are equal when ASCII letters are compared without case.
bool iequals(std::string_view a, std::string_view b);

// A number of bytes for a message: 16777216 -> "16 MiB", 65536 -> "64 KiB", 1000 -> "1000 bytes".
std::string size_text(std::size_t bytes);

// `s` unchanged when it is at most `limit` bytes long, otherwise its first `limit` bytes
// followed by "..." (the cut counts bytes, so it may split a multi-byte character).
std::string truncate(std::string_view s, std::size_t limit = 200);

// The longest start of `s` that is at most `limit` bytes long and does not end inside a UTF-8
// sequence (the sequence cut through is left out whole).
std::string_view utf8_prefix(std::string_view s, std::size_t limit);

}  // namespace vesk::base
