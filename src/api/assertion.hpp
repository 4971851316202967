#pragma once

// The parser of the header block of an assertion's text, as snapd hands out the serial assertion.

#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vesk::api {

// The headers of an assertion's text: "key: value" lines up to the first empty line, with
// indented continuation lines appended to the header before them. Fails only on a line of
// 1 MiB or more within the header block.
base::Result<std::map<std::string, std::string>> parseAssertionHeaders(std::string_view text);

}  // namespace vesk::api
