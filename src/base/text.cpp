#include "base/text.hpp"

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

std::string truncate(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return std::string(s);
  std::string out(s.substr(0, limit));
  out += "...";
  return out;
}

}  // namespace vesk::base
