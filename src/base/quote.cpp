/*
 * Turns arbitrary bytes into text that can stand in a message. quote and escape_controls take the
 * input one decoded UTF-8 sequence at a time and share the escape helpers, so a control that both
 * escape looks the same in either; quote_bytes judges single bytes without decoding. quote_field
 * runs quote first and returns the original when nothing in it needs escaping or separating.
 */
#include "base/quote.hpp"

#include <algorithm>
#include <array>

#include "base/utf8.hpp"

namespace vesk::base {

namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// Code points above U+00FF that quote() escapes, in ascending order. The noncharacters
// U+nFFFE and U+nFFFF of every plane are checked separately.
constexpr std::array kNotPrintable{
    Range{0x0600, 0x0605},    Range{0x061C, 0x061C},   Range{0x06DD, 0x06DD},
    Range{0x070F, 0x070F},    Range{0x0890, 0x0891},   Range{0x08E2, 0x08E2},
    Range{0x1680, 0x1680},    Range{0x180E, 0x180E},   Range{0x2000, 0x200F},
    Range{0x2028, 0x202F},    Range{0x205F, 0x2064},   Range{0x2066, 0x206F},
    Range{0x3000, 0x3000},    Range{0xD800, 0xF8FF},   Range{0xFDD0, 0xFDEF},
    Range{0xFEFF, 0xFEFF},    Range{0xFFF9, 0xFFFB},   Range{0x110BD, 0x110BD},
    Range{0x110CD, 0x110CD},  Range{0x13430, 0x1343F}, Range{0x1BCA0, 0x1BCA3},
    Range{0x1D173, 0x1D17A},  Range{0x2FA20, 0x2FFFF}, Range{0x323B0, 0xE00FF},
    Range{0xE01F0, 0x10FFFF},
};

constexpr char kHex[] = "0123456789abcdef";

void append_hex(std::string& out, char32_t value, int digits) {
  // Highest digit first: 0x1b with two digits gives '1' at shift 4, then 'b' at shift 0.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHex[(value >> static_cast<unsigned>(shift)) & 0xFU]);
  }
}

// The backslash escape of a code point that is not shown as itself.
void append_escape(std::string& out, char32_t r) {
  switch (r) {
    case U'\a':
      out.append("\\a");
      return;
    case U'\b':
      out.append("\\b");
      return;
    case U'\f':
      out.append("\\f");
      return;
    case U'\n':
      out.append("\\n");
      return;
    case U'\r':
      out.append("\\r");
      return;
    case U'\t':
      out.append("\\t");
      return;
    case U'\v':
      out.append("\\v");
      return;
    default:
      break;
  }
  if (r < U' ' || r == 0x7F) {
    out.append("\\x");
    append_hex(out, r, 2);
  } else if (r < 0x10000) {
    out.append("\\u");
    append_hex(out, r, 4);
  } else {
    out.append("\\U");
    append_hex(out, r, 8);
  }
}

// A byte written as \xNN.
void append_byte_escape(std::string& out, char byte) {
  out.append("\\x");
  append_hex(out, static_cast<unsigned char>(byte), 2);
}

void append_escaped_rune(std::string& out, char32_t r, std::string_view bytes) {
  // Both characters are printable, so this test has to come before is_printable.
  if (r == U'"' || r == U'\\') {
    out.push_back('\\');
    out.append(bytes);
  } else if (is_printable(r)) {
    out.append(bytes);
  } else {
    append_escape(out, r);
  }
}

bool is_control(char32_t cp) {
  return (cp < U' ' && cp != U'\t') || (cp >= 0x7F && cp <= 0x9F);
}

// A byte that starts no valid UTF-8 sequence and that an 8-bit terminal reads as a C1 control.
bool is_c1_byte(char byte) {
  const auto b = static_cast<unsigned char>(byte);
  return b >= 0x80 && b <= 0x9F;
}

}  // namespace

bool is_printable(char32_t cp) {
  if (cp <= 0xFF) {
    if (cp >= 0x20 && cp <= 0x7E) return true;
    return cp >= 0xA1 && cp != 0xAD;
  }
  // The mask ignores the lowest bit and the plane: U+FFFE, U+FFFF and U+1FFFF all match.
  if ((cp & 0xFFFEU) == 0xFFFEU) return false;
  // Finds the first range that starts after cp; only the one before it can hold cp, which needs
  // the table sorted and free of overlaps. U+200B lands on 0x2000-0x200F and is refused, while
  // U+2010 lies past that range's end and is printable.
  const auto* it = std::upper_bound(kNotPrintable.begin(), kNotPrintable.end(), cp,
                                    [](char32_t value, const Range& r) { return value < r.first; });
  if (it == kNotPrintable.begin()) return true;
  return cp > std::prev(it)->last;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const DecodedRune r = decode_rune(s);
    if (!r.valid) {
      // Only one byte is written, so this relies on decode_rune giving size 1 for invalid input.
      append_byte_escape(out, s[0]);
    } else {
      append_escaped_rune(out, r.rune, s.substr(0, r.size));
    }
    s.remove_prefix(r.size);
  }
  out.push_back('"');
  return out;
}

std::string quote_bytes(std::string_view s, EscapedBytes escaped) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (const char c : s) {
    const auto byte = static_cast<unsigned char>(c);
    // With c0_and_non_ascii, DEL passes through raw and each byte of a multi-byte character is
    // escaped separately.
    const bool escape =
        byte < 0x20 || (escaped == EscapedBytes::c0_and_del ? byte == 0x7F : byte >= 0x80);
    if (escape) {
      append_byte_escape(out, c);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string escape_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const DecodedRune r = decode_rune(s);
    // Backslashes are not escaped, so a second pass changes nothing, but a real line feed and a
    // typed \n come out alike.
    if (r.valid && is_control(r.rune)) {
      append_escape(out, r.rune);
    } else if (!r.valid && is_c1_byte(s[0])) {
      append_byte_escape(out, s[0]);
    } else {
      out.append(s.substr(0, r.size));
    }
    s.remove_prefix(r.size);
  }
  return out;
}

std::string quote_field(std::string_view s) {
  // Each escape is longer than the bytes it replaces (U+2028 grows from three to six), so the size
  // alone shows whether there was one. Space and = are printable and need their own search.
  const std::string quoted = quote(s);
  // quote() added only the two quotes when it found nothing to escape.
  const bool bare =
      quoted.size() == s.size() + 2 && s.find_first_of(" =") == std::string_view::npos;
  return bare ? std::string(s) : quoted;
}

}  // namespace vesk::base
