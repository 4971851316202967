#pragma once

// Line writers: each call hands over whole lines, which reach the file descriptor in one
// write(2) so that lines from concurrent writers never mix, and a descriptor that does not
// drain never holds up the program.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/journal.hpp"

namespace vesk::base {

// What a text is to whoever reads the stream, for a writer that may have to leave text out (an
// FdWriter whose stream has stalled).
enum class Keep : std::uint8_t {
  no,   // narration: left out, and counted, when it finds no room on a stalled stream
  yes,  // never left out: a result the reader must get
  // Never left out either, and each stands for what the reader must see now: a newer text of
  // the kind replaces an older one that still waits for a stalled stream, and once the stream
  // drains again the latest of each kind is shown again after the note of what was left out
  // (the heading first, then the state).
  heading,  // what holds for the whole run, such as a code the reader must act on
  state,    // what the program is doing now
};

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
  // Writes `text` as one unit, kept as `keep` says by a writer that may leave text out; the
  // others write it as the one-argument form does.
  virtual void write(std::string_view text, Keep keep);
};

// Settings of an FdWriter; the process-wide writers use the defaults.
struct FdWriterOptions {
  // Bytes that may wait for a stream that does not take them at once; a single longer text
  // still waits when nothing else does.
  std::size_t queue_bytes = std::size_t{64} << 10U;
  // A stream that has taken nothing for this long counts as stalled: text that finds its queue
  // full is then dropped (and counted) instead of waiting for room, and the end of the process
  // stops waiting for it.
  Nanos stall_limit = std::chrono::seconds(3);
  // Kept text (Keep other than no) that finds the queue full on a stalled stream waits beyond
  // queue_bytes, in up to this many more bytes (a text that does not fit there either is
  // dropped and counted).
  std::size_t kept_bytes = std::size_t{16} << 10U;
  // How long the end of the process waits for kept text on a stream that takes nothing, counted
  // from the start of the wait.
  Nanos kept_wait = std::chrono::seconds(10);
};

// Writes to a file descriptor without ever being held up by it for long. Each call is one
// write(2) (continued only after a partial write), calls are serialised, and lines of one
// writer stay in order. Text that the descriptor cannot take at once (a terminal whose output
// is suspended, a pipe nobody reads) waits in a bounded queue that a thread of the process puts
// out as the descriptor drains; a caller that finds the queue full waits for room, but only
// while the stream still takes something: once it has taken nothing for the stall limit, text
// that does not fit is dropped, and one line says how many were not shown once the stream
// drains again. Kept text (Keep) is not dropped for want of room in the queue: it waits in a
// reserve of kept_bytes more, a newer heading or state replaces the one of its kind that still
// waits, and the latest heading and state are put out again after each note. Terminals and
// pipes get a non-blocking description of their own for this (their shared one stays as it is
// for the other processes that use it); sockets are sent to without waiting; other files, which
// do not stall, are written directly. When the descriptor is a terminal that was hung up, the
// terminal is opened again in its place.
class FdWriter final : public Writer {
 public:
  // Writes to `fd`, which stays the caller's, and which must stay open while the writer lives.
  explicit FdWriter(int fd, FdWriterOptions options = {});
  // Waits as drain does, without a limit of its own, then stops putting text out: what still
  // waits for a stalled stream is lost.
  ~FdWriter() override;
  void write(std::string_view text) override;
  void write(std::string_view text, Keep keep) override;

  // Waits until everything handed over is out, the stream has stalled, or `until` passes; while
  // kept text waits, a stall ends the wait only once kept_wait has passed since the call.
  // True when everything is out.
  bool drain(SteadyTime until) const;

  struct Stream;

 private:
  std::shared_ptr<Stream> stream_;
};

// Waits, as FdWriter::drain does, for every FdWriter that has text waiting; for the end of the
// process.
void drain_all_fd_writers(SteadyTime until);

// Hands text to `inner` and sends each line that is not blank to `journal` as well, at the
// priority that `priority_of` gives it.
class JournalingWriter final : public Writer {
 public:
  using PriorityOf = JournalPriority (*)(std::string_view line);
  JournalingWriter(Writer& inner, const Journal& journal, PriorityOf priority_of)
      : inner_(inner), journal_(journal), priority_of_(priority_of) {}
  void write(std::string_view text) override;
  void write(std::string_view text, Keep keep) override;

 private:
  Writer& inner_;
  const Journal& journal_;
  PriorityOf priority_of_;
};

// The priority of a log line: error or warning by its "error: " or "warning: " start (after a
// "[HH:MM:SS] " time stamp, if any), information otherwise.
JournalPriority log_line_priority(std::string_view line);

// Whether writes through a descriptor wait until they are done.
enum class Blocking : std::uint8_t { yes, no };

// Opens the terminal (or other device) at `path` for writing, not as our controlling terminal.
// The open does not wait (a serial console without CLOCAL would hold it until a carrier comes);
// writes through the descriptor then wait or not as `blocking` says. -1 on failure.
int open_terminal_for_writing(const char* path, Blocking blocking);

// Replaces descriptor `fd`, a terminal that was hung up, with the same terminal opened anew,
// blocking or not as `fd` was. False when `fd` is no terminal or it cannot be opened again.
bool reopen_terminal(int fd);

// Drops everything.
class DiscardWriter final : public Writer {
 public:
  using Writer::write;
  void write(std::string_view /*text*/) override {}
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
