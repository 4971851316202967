#include "base/logger.hpp"

#include <atomic>
#include <string>

#include "base/process_exit.hpp"
#include "base/quote.hpp"

namespace vesk::base {

namespace {

std::atomic<Writer*> g_log_writer{nullptr};

Writer& log_writer() {
  Writer* w = g_log_writer.load(std::memory_order_acquire);
  return w != nullptr ? *w : stderr_writer();
}

}  // namespace

void log_line(std::string_view message, JournalPriority priority) {
  if (message.ends_with('\n')) message.remove_suffix(1);
  // Messages carry snapd's and the store's texts: whatever they hold, the console neither acts
  // on it nor sees more than this one line.
  std::string line = escape_controls(message);
  line += '\n';
  log_writer().write(line, priority);
}

std::string_view log_prefix(JournalPriority priority) {
  switch (priority) {
    case JournalPriority::error:
      return "error: ";
    case JournalPriority::warning:
      return "warning: ";
    case JournalPriority::info:
      break;
  }
  return "";
}

void log_warning(std::string_view message) {
  log_line(std::string(log_prefix(JournalPriority::warning)).append(message),
           JournalPriority::warning);
}

void log_fatal(std::string_view message) {
  log_line(std::string(log_prefix(JournalPriority::error)).append(message), JournalPriority::error);
  exit_process(1);
}

Writer* set_log_writer(Writer* writer) {
  return g_log_writer.exchange(writer, std::memory_order_acq_rel);
}

}  // namespace vesk::base
