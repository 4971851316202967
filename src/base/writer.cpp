#include "base/writer.hpp"

#include <unistd.h>

#include <cerrno>

namespace vesk::base {

void FdWriter::write(std::string_view text) {
  const std::lock_guard lock(mu_);
  while (!text.empty()) {
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the rest of the line is lost
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void BufferWriter::write(std::string_view text) {
  const std::lock_guard lock(mu_);
  text_ += text;
}

std::string BufferWriter::text() const {
  const std::lock_guard lock(mu_);
  return text_;
}

std::vector<std::string> BufferWriter::lines() const {
  const std::string all = text();
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t end = all.find('\n', start);
    if (end == std::string::npos) {
      out.push_back(all.substr(start));
      break;
    }
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

void BufferWriter::clear() {
  const std::lock_guard lock(mu_);
  text_.clear();
}

// The process-wide writers live until _exit: side threads may still write while the process
// ends, so they must never be destroyed.
Writer& stdout_writer() {
  static auto* const writer = new FdWriter(STDOUT_FILENO);
  return *writer;
}

Writer& stderr_writer() {
  static auto* const writer = new FdWriter(STDERR_FILENO);
  return *writer;
}

Writer& discard_writer() {
  static auto* const writer = new DiscardWriter();
  return *writer;
}

}  // namespace vesk::base
