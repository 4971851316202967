#include "options.hpp"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

namespace framediff {

namespace {

// A name the kernel would refuse (PATH_MAX counts the terminating NUL) is refused here, by
// name of its option, instead of being cut short or failing later with a vaguer message.
bool name_fits(char option, const char* name) {
  const size_t length = std::strlen(name);
  if (length < PATH_MAX) return true;
  std::fprintf(stderr, "framediff: the file name given to -%c is %zu bytes long, the limit is %d\n",
               option, length, PATH_MAX - 1);
  return false;
}

}  // namespace

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  int option;
  while ((option = getopt(argc, argv, "n:m:f:")) != -1) {
    switch (option) {
      case 'n':
        options.image = optarg;
        break;
      case 'm':
        options.reference = optarg;
        break;
      case 'f':
        // An unknown name keeps the format chosen so far, silently.
        if (const auto code = find_pixel_format(optarg)) options.format = *code;
        break;
      default:
        // getopt has already printed its own diagnostic. It only reports an error when
        // there are arguments, so argv[0] is set.
        std::fprintf(stderr,
                     "Usage: %s [-n \"Dateiname.raw\"] [-m \"Dateiname.raw\"] [-f Farbformat]\n",
                     argv[0]);
        return std::nullopt;
    }
  }
  if (!name_fits('n', options.image) || !name_fits('m', options.reference)) return std::nullopt;
  return options;
}

}  // namespace framediff
