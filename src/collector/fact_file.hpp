#pragma once

// How every device fact file is read (a file under /proc, /sys, /etc or /dev).

#include <cstddef>
#include <string>

#include "base/error.hpp"

namespace vesk::collector {

// The longest fact file that is read; a longer one counts as unreadable.
inline constexpr std::size_t kMaxFactSize = std::size_t{64} * 1024;

// The whole content of the fact file at `path`, read the way every fact is: only a regular file
// (procfs and sysfs attributes are; a FIFO or a device is not) of at most maxFactSize bytes,
// opened so that it cannot block. Anything else fails, and the fact counts as unreadable.
base::Result<std::string> readFact(const std::string& path);

}  // namespace vesk::collector
