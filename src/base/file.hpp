#pragma once

// Whole-file reads and the text of a failed system call on a file, shared by the modules
// that read pseudo-files and keep small state files.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace vesk::base {

// The error "<op> <path>: <strerror(errnum)>", for example "open /etc/x: Permission denied".
Error os_error(std::string_view op, std::string_view path, int errnum);

// The whole content of the file at `path`; fails with "open …" or "read …" (a directory fails
// on read, as it does on Linux).
Result<std::string> read_file(const std::string& path);

// What a file of mode `mode` is, in words: "regular file", "directory", "FIFO", …
std::string_view file_kind(mode_t mode);

// The error "<path> is a <kind>, not a regular file".
Error not_regular_error(std::string_view path, mode_t mode);

// The regular file at `path` (links followed), open for reading. Anything else there (a FIFO, a
// device, a directory) fails with not_regular_error without being opened or waited on; the open
// itself cannot block.
Result<UniqueFd> open_regular_file(const std::string& path);

// The content of the regular file at `path` (links followed), at most `limit` bytes, opened as
// open_regular_file does and read to its end whatever size it reports. A longer file fails with
// "read <path>: File too large".
Result<std::string> read_regular_file(const std::string& path, std::size_t limit);

// The start of the regular file at `path`, read as read_regular_file reads it: all of it when it
// holds at most `limit` bytes, else its first `limit` + 1 bytes, by which a caller that keeps
// what a longer file starts with tells it from one that ends at the limit.
Result<std::string> read_regular_file_head(const std::string& path, std::size_t limit);

// Makes a rename or removal in the directory `dir` durable. Some file systems cannot sync a
// directory, and the change is made either way, so a failure is not reported.
void sync_directory(const std::string& dir);

}  // namespace vesk::base
