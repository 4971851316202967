/*
 * Copies a file through its stream buffer in binary mode, so no line ends are translated.
 */
#include "base/testing/files.hpp"

#include <fstream>
#include <sstream>

namespace vesk::base::testing {

std::string read_text(const std::string& path) {
  const std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace vesk::base::testing
