#pragma once

// Decoding and encoding of one UTF-8 sequence, shared by the text helpers.

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::base {

struct DecodedRune {
  char32_t rune;     // the code point, or U+FFFD when the bytes are not valid UTF-8
  std::size_t size;  // bytes consumed: 1 for an invalid byte, 0 only for empty input
  bool valid;        // false when the first byte does not start a valid sequence
};

// Decodes the sequence at the start of `s`, rejecting overlong forms, surrogates and code
// points above U+10FFFF; an invalid start consumes one byte.
DecodedRune decode_rune(std::string_view s);

// Decodes the last sequence of `s` (the counterpart of decode_rune from the end).
DecodedRune decode_last_rune(std::string_view s);

// Appends the UTF-8 sequence of `cp` (at most U+10FFFF) to `out`.
void append_rune(std::string& out, char32_t cp);

}  // namespace vesk::base
