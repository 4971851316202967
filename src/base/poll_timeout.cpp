/*
 * Converts a remaining time to poll milliseconds; a deadline is first reduced to the time left.
 */
#include "base/poll_timeout.hpp"

#include <algorithm>

namespace vesk::base {

int poll_timeout(std::chrono::nanoseconds left, std::chrono::milliseconds cap) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  const auto most = std::min<long long>(cap.count(), INT_MAX);
  // A negative cap becomes 0 here, since std::clamp requires a lower bound no greater than the
  // upper.
  return static_cast<int>(std::clamp<long long>(ms, 0, std::max<long long>(most, 0)));
}

int poll_timeout_until(std::chrono::steady_clock::time_point deadline,
                       std::chrono::milliseconds cap) {
  return poll_timeout(deadline - std::chrono::steady_clock::now(), cap);
}

}  // namespace vesk::base
