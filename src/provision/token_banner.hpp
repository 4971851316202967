#pragma once

#include <string_view>

namespace vesk::provision {

// Writes the boxed token banner, the Alt+R hint and an empty line to standard output.
void printTokenBanner(std::string_view token);

}  // namespace vesk::provision
