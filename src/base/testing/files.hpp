#pragma once

// Reading back the files that the code under test wrote.

#include <string>

namespace vesk::base::testing {

// The whole content of the file at `path`, bytes as they stand; empty when it cannot be read.
std::string read_text(const std::string& path);

}  // namespace vesk::base::testing
