#pragma once

// The flows' time-stamped log line: "[HH:MM:SS] message" on standard error, one whole line.

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "base/journal.hpp"
#include "base/logger.hpp"
#include "base/time.hpp"

namespace vesk::provision {

// Writes "[<local HH:MM:SS>] " + the formatted message through the process-wide logger; the
// time is taken when the line is written.
template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  base::log_line(base::stamped(std::chrono::system_clock::now(),
                               fmt::format(format, std::forward<Args>(args)...)));
}

// Writes "[<local HH:MM:SS>] warning: " (or "error: ") + the formatted message as logf does, at
// that priority for the journal.
template <typename... Args>
void logf(base::JournalPriority priority, fmt::format_string<Args...> format, Args&&... args) {
  std::string message(base::log_prefix(priority));
  message += fmt::format(format, std::forward<Args>(args)...);
  base::log_line(base::stamped(std::chrono::system_clock::now(), message), priority);
}

}  // namespace vesk::provision
