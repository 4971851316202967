#include "observe/line.hpp"

#include "base/text.hpp"

namespace vesk::observe {

std::string stamp(const base::Instant& t) {
  return "[" + base::format_clock(t.wall) + "]";
}

std::string truncate(std::string_view s) {
  return base::truncate(s, kTextLimit);
}

}  // namespace vesk::observe
