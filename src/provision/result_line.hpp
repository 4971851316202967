#pragma once

// The machine-readable result lines on standard output (START and DONE): a word, then
// key=value fields separated by single spaces.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace vesk::provision {

// One key=value field of a result line.
using ResultField = std::pair<std::string_view, std::string_view>;

// `word` and the fields in their order, ended by "\n". A value is written bare, or quoted when it
// holds a space, "=", a quote, a backslash or a character that is not printable
// (base::quote_field), so the line is one line with exactly these keys whatever the values hold.
std::string resultLine(std::string_view word, std::initializer_list<ResultField> fields);

}  // namespace vesk::provision
