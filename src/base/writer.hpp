#pragma once

// Line writers: each call hands over whole lines, which reach the file descriptor in one
// write(2) so that lines from concurrent writers never mix.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::base {

// A destination for text. Callers pass whole lines ending in "\n"; a writer that cannot take
// the text loses it without reporting.
class Writer {
 public:
  Writer() = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  virtual ~Writer() = default;

  // Writes all of `text`, or loses it on error.
  virtual void write(std::string_view text) = 0;
};

// Writes to a file descriptor it does not own: one write(2) per call (repeated only for the
// rest after a partial write or an interrupted call), calls serialised by a mutex.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void write(std::string_view text) override;
  int fd() const { return fd_; }

 private:
  int fd_;
  std::mutex mu_;
};

// Drops everything.
class DiscardWriter final : public Writer {
 public:
  void write(std::string_view /*text*/) override {}
};

// Keeps everything in memory, for tests; safe for concurrent use.
class BufferWriter final : public Writer {
 public:
  void write(std::string_view text) override;

  // Everything written so far.
  std::string text() const;
  // The text split at each "\n", without the line ends; a last line without one is included.
  std::vector<std::string> lines() const;
  // Forgets what was written.
  void clear();

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// The process-wide writer on standard output (fd 1); never destroyed.
Writer& stdout_writer();
// The process-wide writer on standard error (fd 2); never destroyed.
Writer& stderr_writer();
// A process-wide DiscardWriter.
Writer& discard_writer();

}  // namespace vesk::base
