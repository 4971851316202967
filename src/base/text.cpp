/*
 * Trims, lowers, compares and shortens text. The trimming functions and utf8_prefix return views
 * into the caller's bytes, valid only as long as those are, while the lowering functions and
 * truncate build new strings. trim_space and unicode_lower go by decoded characters, the other
 * trimming and case functions by single bytes.
 */
#include "base/text.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

#include "base/utf8.hpp"

namespace vesk::base {

namespace {

bool is_space(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string_view trim_space(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune r = decode_rune(s);
    // Bytes that do not decode end the trimming and stay in the result.
    if (!r.valid || !is_space(r.rune)) break;
    s.remove_prefix(r.size);
  }
  while (!s.empty()) {
    const DecodedRune r = decode_last_rune(s);
    if (!r.valid || !is_space(r.rune)) break;
    s.remove_suffix(r.size);
  }
  return s;
}

std::string_view trim(std::string_view s, std::string_view chars) {
  const auto first = s.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  // Some byte outside `chars` exists here, so the second search cannot fail: "  ab " trimmed of "
  // " has first 2 and last 3, giving length 2.
  return s.substr(first, s.find_last_not_of(chars) - first + 1);
}

std::string_view trim_left(std::string_view s, std::string_view chars) {
  const auto first = s.find_first_not_of(chars);
  return first == std::string_view::npos ? std::string_view() : s.substr(first);
}

std::string_view trim_right(std::string_view s, std::string_view chars) {
  const auto last = s.find_last_not_of(chars);
  return last == std::string_view::npos ? std::string_view() : s.substr(0, last + 1);
}

namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

std::string unicode_lower(std::string_view s) {
  // Made once, on the first call, and kept for the life of the process. If the locale cannot be
  // had, characters beyond ASCII pass through unlowered.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const base::DecodedRune r = base::decode_rune(s);
    s.remove_prefix(r.size);
    char32_t cp = r.rune;
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    } else if (utf8 != locale_t{}) {
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
    }
    append_rune(out, cp);
  }
  return out;
}

std::string size_text(std::size_t bytes) {
  constexpr std::size_t kib = 1024;
  // A larger unit is used only when it divides exactly: 1536 stays "1536 bytes", and 0 fails both
  // size checks and gives "0 bytes".
  if (bytes >= kib * kib && bytes % (kib * kib) == 0) return std::to_string(bytes >> 20U) + " MiB";
  if (bytes >= kib && bytes % kib == 0) return std::to_string(bytes >> 10U) + " KiB";
  return std::to_string(bytes) + " bytes";
}

std::string truncate(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return std::string(s);
  std::string out(s.substr(0, limit));
  out += "...";
  return out;
}

std::string_view utf8_prefix(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return s;
  // Back over continuation bytes (10xxxxxx) to the start of the sequence the cut goes through;
  // a sequence is at most four bytes, so text that is no UTF-8 loses at most three more.
  std::size_t end = limit;
  // s[end] is the first byte left out, and exists because `s` is longer than `limit`. For
  // "a\xC3\xA9" and limit 2 it is the continuation byte A9, so `end` steps back to 1, where C3
  // starts the sequence, and "a" is returned.
  for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(s[end]) & 0xc0U) == 0x80U;
       ++back) {
    --end;
  }
  // Still on a continuation byte, so no sequence start was found within reach: the text is not
  // UTF-8 here and is cut at `limit` after all.
  if ((static_cast<unsigned char>(s[end]) & 0xc0U) == 0x80U) end = limit;
  return s.substr(0, end);
}

}  // namespace vesk::base
