// vesk-provisioning: registers this device with its brand store through snapd.

#include <string>
#include <vector>

#include "provision/entry.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  vesk::provision::RunProgram(args);
}
