#pragma once

// The device facts that the registration payload reports, read from the Linux pseudo-files
// under /proc, /sys, /etc and /dev. Collection never fails as a whole: a fact that cannot be
// read is left empty.

#include <functional>
#include <string>
#include <vector>

#include "base/writer.hpp"
#include "collector/records.hpp"

namespace vesk::collector {

// Whether the firmware declares a TPM (an ACPI TPM2 or TCPA table, or an available device-tree
// node whose compatible names a TPM binding) that has no device node under `root` yet: its
// driver, often a module that udev loads, may still be binding it.
bool declaredTPMPending(const std::string& root = "/");

// Collect's settings.
struct options {
  // Where warnings go; it must outlive the call.
  base::Writer* out = &base::discard_writer();
  // The directory that /proc, /sys, /etc and /dev are under.
  std::string root = "/";
};

// One setting of Collect.
using Option = std::function<void(options&)>;

// Sends Collect's warnings to `out`, which must outlive the call.
Option WithOutput(base::Writer& out);

// Reads the pseudo-files under `root` instead of "/" (a fixture tree in tests).
Option WithRoot(std::string root);

// Gathers every fact; options apply in order, the last one wins.
HardwareFacts Collect(const std::vector<Option>& opts = {});

}  // namespace vesk::collector
