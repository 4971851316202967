#include "observe/line.hpp"

#include "base/text.hpp"

namespace vesk::observe {

std::string truncate(std::string_view s) {
  return base::truncate(s, kTextLimit);
}

}  // namespace vesk::observe
