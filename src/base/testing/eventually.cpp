/*
 * Runs the condition on the calling thread and before looking at the clock, so even a zero limit
 * gives it one try.
 */
#include "base/testing/eventually.hpp"

#include <thread>

namespace vesk::base::testing {

bool eventually(const std::function<bool()>& condition, Nanos limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace vesk::base::testing
