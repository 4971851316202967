#include "base/writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

namespace vesk::base {

void FdWriter::write(std::string_view text) {
  const std::lock_guard lock(mu_);
  bool reopened = false;
  while (!text.empty()) {
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A getty that takes over the console hangs it up, and every descriptor opened before
    // then answers EIO for good; the terminal itself works again once opened anew.
    if (n < 0 && errno == EIO && !reopened && reopen_terminal(fd_)) {
      reopened = true;
      continue;
    }
    if (n <= 0) return;  // the rest of the line is lost
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool reopen_terminal(int fd) {
  struct stat old {};
  if (::fstat(fd, &old) != 0 || !S_ISCHR(old.st_mode)) return false;
  std::array<char, 256> target{};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t size = ::readlink(link.c_str(), target.data(), target.size() - 1);
  if (size <= 0 ||
      std::string_view(target.data(), static_cast<std::size_t>(size)).find("/dev/") != 0) {
    return false;
  }
  const int fresh = open_terminal_for_writing(target.data());
  if (fresh < 0) return false;
  struct stat now {};
  const bool same = ::fstat(fresh, &now) == 0 && S_ISCHR(now.st_mode) && now.st_rdev == old.st_rdev;
  const bool ok = same && ::dup2(fresh, fd) == fd;
  ::close(fresh);
  return ok;
}

int open_terminal_for_writing(const char* path) {
  const int fd = ::open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void JournalingWriter::write(std::string_view text) {
  inner_.write(text);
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
