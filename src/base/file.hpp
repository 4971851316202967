#pragma once

// Whole-file reads and the text of a failed system call on a file, shared by the modules
// that read pseudo-files and keep small state files.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vesk::base {

// The error "<op> <path>: <strerror(errnum)>", for example "open /etc/x: Permission denied".
Error os_error(std::string_view op, std::string_view path, int errnum);

// The whole content of the file at `path`; fails with "open …" or "read …" (a directory fails
// on read, as it does on Linux).
Result<std::string> read_file(const std::string& path);

}  // namespace vesk::base
