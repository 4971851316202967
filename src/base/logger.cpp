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

void log_line(std::string_view message) {
  if (message.ends_with('\n')) message.remove_suffix(1);
  // Messages carry snapd's and the store's texts: whatever they hold, the console neither acts
  // on it nor sees more than this one line.
  std::string line = escape_controls(message);
  line += '\n';
  log_writer().write(line);
}

void log_fatal(std::string_view message) {
  log_line(message);
  exit_process(1);
}

Writer* set_log_writer(Writer* writer) {
  return g_log_writer.exchange(writer, std::memory_order_acq_rel);
}

}  // namespace vesk::base
