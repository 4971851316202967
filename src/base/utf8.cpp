/*
 * Converts between UTF-8 bytes and code points, one sequence at a time and without shared state.
 * decode_rune does the checking; decode_last_rune finds where the last sequence could begin and
 * lets decode_rune judge it. append_rune checks nothing, so a surrogate passed to it is encoded as
 * it stands.
 */
#include "base/utf8.hpp"

namespace vesk::base {

namespace {

constexpr DecodedRune kInvalid{U'\uFFFD', 1, false};

bool is_continuation(unsigned char c) {
  return (c & 0xC0U) == 0x80U;
}

}  // namespace

DecodedRune decode_rune(std::string_view s) {
  if (s.empty()) return {U'\uFFFD', 0, false};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80U) return {b0, 1, true};

  std::size_t size = 0;
  char32_t min = 0;
  char32_t cp = 0;
  // C0 and C1 could only begin overlong forms, and F5 upwards would pass U+10FFFF, so they join
  // stray continuation bytes in the last branch.
  if (b0 >= 0xC2U && b0 <= 0xDFU) {
    size = 2, min = 0x80, cp = b0 & 0x1FU;
  } else if (b0 >= 0xE0U && b0 <= 0xEFU) {
    size = 3, min = 0x800, cp = b0 & 0x0FU;
  } else if (b0 >= 0xF0U && b0 <= 0xF4U) {
    size = 4, min = 0x10000, cp = b0 & 0x07U;
  } else {
    return kInvalid;
  }
  if (s.size() < size) return kInvalid;
  for (std::size_t i = 1; i < size; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!is_continuation(c)) return kInvalid;
    cp = (cp << 6U) | (c & 0x3FU);
  }
  // E0 80 80 gets this far with cp 0, below the minimum of 0x800, and is rejected as overlong.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalid;
  return {cp, size, true};
}

DecodedRune decode_last_rune(std::string_view s) {
  if (s.empty()) return {U'\uFFFD', 0, false};
  // A sequence is at most four bytes: find its lead byte, then check it decodes to exactly
  // the tail.
  const std::size_t limit = s.size() >= 4 ? s.size() - 4 : 0;
  std::size_t start = s.size() - 1;
  while (start > limit && is_continuation(static_cast<unsigned char>(s[start]))) --start;
  const DecodedRune r = decode_rune(s.substr(start));
  // For "A" followed by 80, start lands on "A", which decodes to one byte of two, so the stray 80
  // is reported as invalid.
  if (r.valid && start + r.size == s.size()) return r;
  return kInvalid;
}

void append_rune(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace vesk::base
