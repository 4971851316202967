#pragma once

// A writer to a file descriptor that never holds the program up for long, however slowly the
// descriptor drains (a suspended terminal, a pipe nobody reads), and the terminal helpers it
// shares with the console's other users.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/context.hpp"
#include "base/unique_fd.hpp"
#include "base/writer.hpp"

namespace vesk::base {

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
  using Writer::write;
  void write(std::string_view text) override;
  void write(std::string_view text, Keep keep) override;

  // Waits until everything handed over is out, the stream has stalled, or `until` passes; while
  // kept text waits, a stall ends the wait only once kept_wait has passed since the call.
  // True when everything is out.
  bool drain(SteadyTime until) const;

 private:
  // What the writer and the thread that puts queued text out (the pump) share: the descriptor,
  // its route and its queue. Both are defined with the implementation.
  struct Stream;
  class Pump;
  friend void drain_all_fd_writers(SteadyTime until);

  std::shared_ptr<Stream> stream_;
};

// Waits, as FdWriter::drain does, for every FdWriter that has text waiting; for the end of the
// process.
void drain_all_fd_writers(SteadyTime until);

// Whether writes through a descriptor wait until they are done.
enum class Blocking : std::uint8_t { yes, no };

// Opens the terminal (or other device) at `path` for writing, not as our controlling terminal.
// The open does not wait (a serial console without CLOCAL would hold it until a carrier comes);
// writes through the descriptor then wait or not as `blocking` says. Nothing on failure.
UniqueFd open_terminal_for_writing(const char* path, Blocking blocking);

// Replaces descriptor `fd`, a terminal that was hung up, with the same terminal opened anew,
// blocking or not as `fd` was. False when `fd` is no terminal or it cannot be opened again.
bool reopen_terminal(int fd);

}  // namespace vesk::base
