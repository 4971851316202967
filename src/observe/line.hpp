#pragma once

// The line form of everything the observer prints: "[HH:MM:SS] message", stamped with the time
// of the observation the line speaks about, and outside texts cut to a fixed length.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/time.hpp"

namespace vesk::observe {

// Longest outside text (error, log entry, warning) put in a line, in bytes.
inline constexpr std::size_t kTextLimit = 200;

// "[HH:MM:SS]": the local wall-clock time of `t`.
std::string stamp(const base::Instant& t);

// `s` when it is at most kTextLimit bytes long, else its first kTextLimit bytes and "...".
std::string truncate(std::string_view s);

}  // namespace vesk::observe
