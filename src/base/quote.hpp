#pragma once

// Double-quoted text with backslash escapes, as printed for "%q" in messages.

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

// True when `cp` is shown as itself by quote() (see there).
bool is_printable(char32_t cp);

}  // namespace vesk::base
