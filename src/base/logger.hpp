#pragma once

// The process-wide logger: whole lines on standard error, with no prefix of its own.

#include <string_view>

#include "base/journal.hpp"
#include "base/writer.hpp"

namespace vesk::base {

// Writes `message` as one line (a "\n" is appended when it does not end with one) to the log
// writer in one call, with its control characters made visible (escape_controls), a line end
// inside the message included. The journal gets the line at `priority`.
void log_line(std::string_view message, JournalPriority priority = JournalPriority::info);

// What a log line of `priority` says first: "error: ", "warning: ", nothing for information.
std::string_view log_prefix(JournalPriority priority);

// Writes "warning: " + `message` as log_line does, at the warning priority.
void log_warning(std::string_view message);

// Writes "error: " + `message` as log_line does, at the error priority, then ends the process
// with status 1 (exit_process).
[[noreturn]] void log_fatal(std::string_view message);

// Sends the logger's lines to `writer` (nullptr: standard error again) and returns the writer
// used before. The writer must outlive its use; meant for tests.
Writer* set_log_writer(Writer* writer);

}  // namespace vesk::base
