#include "collector/fact_file.hpp"

#include "base/file.hpp"

namespace vesk::collector {

base::Result<std::string> readFact(const std::string& path) {
  return base::read_regular_file(path, kMaxFactSize);
}

}  // namespace vesk::collector
