#pragma once

// Waiting for something that another thread or process brings about.

#include <chrono>
#include <functional>

#include "base/duration.hpp"

namespace vesk::base::testing {

// Polls `condition` every few milliseconds until it holds (true) or `limit` has passed (false).
// The limit is a hang guard, not a timing assertion.
bool eventually(const std::function<bool()>& condition, Nanos limit = std::chrono::seconds(10));

}  // namespace vesk::base::testing
