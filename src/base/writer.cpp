#include "base/writer.hpp"

#include <unistd.h>

#include <string>

#include "base/fd_writer.hpp"

namespace vesk::base {

void Writer::write(std::string_view text, Keep /*keep*/) {
  write(text);
}

void JournalingWriter::write(std::string_view text) {
  write(text, Keep::no);
}

void JournalingWriter::write(std::string_view text, Keep keep) {
  inner_.write(text, keep);
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (line.find_first_not_of(" \t\r") != std::string_view::npos) {
      journal_.send(priority_of_(line), line);
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

JournalPriority log_line_priority(std::string_view line) {
  if (line.starts_with('[')) {
    if (const auto close = line.find("] "); close != std::string_view::npos)
      line.remove_prefix(close + 2);
  }
  if (line.starts_with("error: ")) return JournalPriority::error;
  if (line.starts_with("warning: ")) return JournalPriority::warning;
  return JournalPriority::info;
}

// The process-wide writers live until _exit: side threads may still write while the process
// ends, so they must never be destroyed.
Writer& stdout_private_writer() {
  static auto* const writer = new FdWriter(STDOUT_FILENO);
  return *writer;
}

Writer& stdout_writer() {
  static auto* const writer =
      new JournalingWriter(stdout_private_writer(), process_journal(),
                           [](std::string_view) { return JournalPriority::info; });
  return *writer;
}

Writer& stderr_writer() {
  static auto* const writer =
      new JournalingWriter(*new FdWriter(STDERR_FILENO), process_journal(), log_line_priority);
  return *writer;
}

Writer& discard_writer() {
  static auto* const writer = new DiscardWriter();
  return *writer;
}

}  // namespace vesk::base
