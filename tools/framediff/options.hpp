// The command line: [-n image] [-m reference] [-f format].
#pragma once

#include <cstdint>
#include <optional>

#include "pixel_format.hpp"

namespace framediff {

struct Options {
  const char* image = "image.raw";
  const char* reference = "image_ref.raw";
  uint32_t format = kGrey;
};

// Parses argv with getopt("n:m:f:"). On a bad command line it writes the diagnostics to
// standard error and returns nothing. Meant to be called once per process: getopt keeps state.
std::optional<Options> parse_options(int argc, char** argv);

}  // namespace framediff
