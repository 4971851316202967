#pragma once

#include <string_view>

namespace vesk::provision {

// Writes the boxed token banner, the Alt+R hint and an empty line to standard output, as one
// heading kept through a stalled console (base::Keep::heading); the journal gets only the hint.
void printTokenBanner(std::string_view token);

}  // namespace vesk::provision
