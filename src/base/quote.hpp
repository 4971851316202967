#pragma once

// Double-quoted text with backslash escapes, as messages quote a name or a value, and the two
// safe forms of outside text in our output: visible control characters and key=value fields.

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::base {

// `s` in double quotes with `"` and `\` backslashed, \a \b \f \n \r \t \v for those controls,
// \xNN for other ASCII controls, DEL and each byte that is not part of valid UTF-8, \uNNNN or
// \UNNNNNNNN for non-printable code points, and printable characters kept as they are.
//
// A code point counts as non-printable when it is a C0 or C1 control, the soft hyphen, a space
// other than U+0020, a line or paragraph separator, a format character (zero-width and
// directional marks, byte order mark, tags, ...), private use, a noncharacter, or lies in the
// large unassigned stretches of the planes above the first; code points left unassigned inside
// otherwise assigned blocks are shown as they are.
std::string quote(std::string_view s);

// The bytes that quote_bytes() writes as \xNN.
enum class EscapedBytes : std::uint8_t {
  c0_and_del,        // 0x00-0x1F and 0x7F: URLs and names in the HTTP client's errors
  c0_and_non_ascii,  // 0x00-0x1F and 0x80-0xFF: texts in the duration parser's errors
};

// `s` in double quotes, byte by byte: `"` and `\` backslashed, each byte of `escaped` as \xNN
// (the controls too, \x0a for a line feed), every other byte as it is.
std::string quote_bytes(std::string_view s, EscapedBytes escaped);

// True when `cp` is shown as itself by quote() (see there).
bool is_printable(char32_t cp);

// `s` with every character that a terminal would act on written as quote() writes it, so that
// text from a peer can neither steer the console nor break a line: the C0 controls except tab
// (\n, \x1b, ...), DEL (\x7f), the C1 controls U+0080-U+009F (\u009b), and the single bytes
// 0x80-0x9F that are not part of valid UTF-8 (\x9b), which a terminal outside UTF-8 mode takes
// as C1 controls. Everything else stays byte for byte: printable and non-ASCII UTF-8 text,
// backslashes, and the other bytes that are not UTF-8.
std::string escape_controls(std::string_view s);

// `s` as the value of a key=value field of a result line: as it is when it holds only
// printable characters other than space, `=`, `"` and `\`; otherwise quote(s), so that the
// line keeps exactly its keys and stays one line.
std::string quote_field(std::string_view s);

}  // namespace vesk::base
