#pragma once

// Line writers: each call hands over whole lines, which reach their destination as one unit so
// that lines from concurrent writers never mix (FdWriter, in fd_writer.hpp, writes to a file
// descriptor that may not drain without holding up the program).

#include <cstdint>
#include <string_view>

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
  // Writes `text`, whose lines are of `priority` (a warning, an error), for a writer that
  // passes lines on to the journal; the others write it as the one-argument form does.
  virtual void write(std::string_view text, JournalPriority priority);
};

// Hands text to `inner` and sends each line that is not blank to `journal` as well, at the
// priority the text was written with (information unless the caller said otherwise).
class JournalingWriter final : public Writer {
 public:
  JournalingWriter(Writer& inner, const Journal& journal) : inner_(inner), journal_(journal) {}
  void write(std::string_view text) override;
  void write(std::string_view text, Keep keep) override;
  void write(std::string_view text, JournalPriority priority) override;

 private:
  void send_lines(std::string_view text, JournalPriority priority) const;

  Writer& inner_;
  const Journal& journal_;
};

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
