#pragma once

// Line writers: each call hands over whole lines, which reach the file descriptor in one
// write(2) so that lines from concurrent writers never mix.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/journal.hpp"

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
// rest after a partial write or an interrupted call), calls serialised by a mutex. When the
// descriptor is a terminal that was hung up, the terminal is opened again in its place and the
// text written there.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void write(std::string_view text) override;
  int fd() const { return fd_; }

 private:
  int fd_;
  std::mutex mu_;
};

// Hands text to `inner` and sends each line that is not blank to `journal` as well, at the
// priority that `priority_of` gives it.
class JournalingWriter final : public Writer {
 public:
  using PriorityOf = JournalPriority (*)(std::string_view line);
  JournalingWriter(Writer& inner, const Journal& journal, PriorityOf priority_of)
      : inner_(inner), journal_(journal), priority_of_(priority_of) {}
  void write(std::string_view text) override;

 private:
  Writer& inner_;
  const Journal& journal_;
  PriorityOf priority_of_;
};

// The priority of a log line: error or warning by its "error: " or "warning: " start (after a
// "[HH:MM:SS] " time stamp, if any), information otherwise.
JournalPriority log_line_priority(std::string_view line);

// Opens the terminal (or other device) at `path` for writing, not as our controlling terminal.
// The open does not wait (a serial console without CLOCAL would hold it until a carrier comes);
// writes through the descriptor block as usual, so that text goes out whole. -1 on failure.
int open_terminal_for_writing(const char* path);

// Replaces descriptor `fd`, a terminal that was hung up, with the same terminal opened anew.
// False when `fd` is no terminal or it cannot be opened again.
bool reopen_terminal(int fd);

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

// The process-wide writer on standard output (fd 1), whose lines also go to the journal once
// the process journal is open; never destroyed.
Writer& stdout_writer();
// Standard output without the journal, for what must not outlive the screen (the claiming
// token: whoever reads it first can claim the device).
Writer& stdout_private_writer();
// The process-wide writer on standard error (fd 2), whose lines also go to the journal once it
// is open; never destroyed.
Writer& stderr_writer();
// A process-wide DiscardWriter.
Writer& discard_writer();

}  // namespace vesk::base
