#include "base/writer.hpp"

#include <unistd.h>

#include <string>

#include "base/fd_writer.hpp"

namespace vesk::base {

void Writer::write(std::string_view text, Keep /*keep*/) {
  write(text);
}

void Writer::write(std::string_view text, JournalPriority /*priority*/) {
  write(text);
}

void JournalingWriter::write(std::string_view text) {
  write(text, Keep::no);
}

void JournalingWriter::write(std::string_view text, Keep keep) {
  inner_.write(text, keep);
  send_lines(text, JournalPriority::info);
}

void JournalingWriter::write(std::string_view text, JournalPriority priority) {
  inner_.write(text, priority);
  send_lines(text, priority);
}

void JournalingWriter::send_lines(std::string_view text, JournalPriority priority) const {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (line.find_first_not_of(" \t\r") != std::string_view::npos) journal_.send(priority, line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// The process-wide writers live until _exit: side threads may still write while the process
// ends, so they must never be destroyed.
Writer& stdout_private_writer() {
  static auto* const writer = new FdWriter(STDOUT_FILENO);
  return *writer;
}

Writer& stdout_writer() {
  static auto* const writer = new JournalingWriter(stdout_private_writer(), process_journal());
  return *writer;
}

Writer& stderr_writer() {
  static auto* const writer = new JournalingWriter(*new FdWriter(STDERR_FILENO), process_journal());
  return *writer;
}

Writer& discard_writer() {
  static auto* const writer = new DiscardWriter();
  return *writer;
}

}  // namespace vesk::base
