#pragma once

// Catching what the code under test writes: the process-wide logger's lines, and the
// "[HH:MM:SS] " time stamps that start the lines of the flows and the poller.

#include <string>
#include <vector>

#include "base/testing/buffer_writer.hpp"
#include "base/writer.hpp"

namespace vesk::base::testing {

// Sends the process-wide logger's lines into memory for as long as it lives, then gives the
// logger back the writer it had before.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The writer that takes the lines, for code that is handed a writer of its own.
  const BufferWriter& writer() const { return buffer_; }
  // Everything logged so far.
  std::string text() const { return buffer_.text(); }
  // The lines logged so far, without their line ends.
  std::vector<std::string> lines() const { return buffer_.lines(); }
  // The lines logged so far with their time stamps checked and removed (without_stamps).
  std::vector<std::string> messages() const;
  // Forgets what was logged.
  void clear() { buffer_.clear(); }

 private:
  BufferWriter buffer_;
  Writer* previous_;
};

// Each of `lines` without its "[HH:MM:SS] " prefix; a test failure for each line that does not
// start with one followed by some text.
std::vector<std::string> without_stamps(const std::vector<std::string>& lines);

}  // namespace vesk::base::testing
