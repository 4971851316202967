#pragma once

// The process-wide logger: whole lines on standard error, with no prefix of its own.

#include <string_view>

#include "base/writer.hpp"

namespace vesk::base {

// Writes `message` as one line (a "\n" is appended when it does not end with one) to the log
// writer in one call, with its control characters made visible (escape_controls), a line end
// inside the message included.
void log_line(std::string_view message);

// Writes `message` as log_line does, then ends the process with status 1 (exit_process).
[[noreturn]] void log_fatal(std::string_view message);

// Sends the logger's lines to `writer` (nullptr: standard error again) and returns the writer
// used before. The writer must outlive its use; meant for tests.
Writer* set_log_writer(Writer* writer);

}  // namespace vesk::base
