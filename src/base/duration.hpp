#pragma once

// Durations in their compact text form: "1h2m3s", "1.5s", "250ms", "0s".

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vesk::base {

using Nanos = std::chrono::nanoseconds;

// The compact form: hours, minutes and seconds with a decimal fraction ("1h2m3.5s", "2m0s",
// "45s") from one second on, else one unit of ns, µs (U+00B5) or ms with a fraction
// ("1.1µs", "250ms"); "0s" for zero, a leading "-" for negative durations.
std::string format_duration(Nanos d);

// Reads a signed sequence of decimal numbers, each with an optional fraction and a unit
// ("300ms", "-1.5h", "2h45m"); units are ns, us, µs (U+00B5 or U+03BC), ms, s, m and h, and a
// lone "0" needs none. Fails with `time: invalid duration "<text>"`,
// `time: missing unit in duration "<text>"` or `time: unknown unit "<unit>" in duration
// "<text>"`, and on overflow of the signed 64-bit nanosecond count.
Result<Nanos> parse_duration(std::string_view text);

// `d` rounded to whole seconds, halfway cases away from zero; a result that would overflow
// saturates at the largest (or smallest) duration.
Nanos round_to_seconds(Nanos d);

}  // namespace vesk::base
