#pragma once

// The observer's lines: each is stamped, by base::stamped, with the time of the observation it
// speaks about; outside texts in them are cut to a fixed length, and they are written with their
// control characters made visible.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/writer.hpp"

namespace vesk::observe {

// Longest outside text (error, log entry, warning) put in a line, in bytes.
inline constexpr std::size_t kTextLimit = 200;

// `s` when it is at most kTextLimit bytes long, else its first kTextLimit bytes and "...".
std::string truncate(std::string_view s);

// Writes each line, with its control characters made visible (base::escape_controls), and a
// newline to `out`; write errors are ignored.
void emit(base::Writer& out, const std::vector<std::string>& lines);

}  // namespace vesk::observe
