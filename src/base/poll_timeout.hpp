#pragma once

// The timeout argument of poll(2) and its kin for a wait that must not end early: whole
// milliseconds rounded up, never negative, and never more than an int holds.

#include <chrono>
#include <climits>

namespace vesk::base {

// Milliseconds for a wait of `left`: rounded up, 0 for a wait already over, at most `cap`.
int poll_timeout(std::chrono::nanoseconds left,
                 std::chrono::milliseconds cap = std::chrono::milliseconds(INT_MAX));

// Milliseconds for a wait until `deadline` on the steady clock, as poll_timeout counts them.
int poll_timeout_until(std::chrono::steady_clock::time_point deadline,
                       std::chrono::milliseconds cap = std::chrono::milliseconds(INT_MAX));

}  // namespace vesk::base
