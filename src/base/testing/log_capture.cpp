/*
 * Redirects the process-wide logger into memory for an object's lifetime and strips the time
 * stamps from captured lines. Captures may nest if they end in reverse order, as each puts back
 * the writer it found.
 */
#include "base/testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string_view>

#include "base/logger.hpp"

namespace vesk::base::testing {

namespace {

constexpr std::size_t kStampSize = 11;  // "[HH:MM:SS] "

bool stamped(std::string_view line) {
  // A stamp alone, 11 characters, is refused; the size check also keeps the indexing below in
  // range.
  if (line.size() <= kStampSize || line[0] != '[' || line[3] != ':' || line[6] != ':' ||
      line.substr(9, 2) != "] ") {
    return false;
  }
  for (const std::size_t i : {1, 2, 4, 5, 7, 8}) {
    if (std::isdigit(static_cast<unsigned char>(line[i])) == 0) return false;
  }
  return true;
}

}  // namespace

LogCapture::LogCapture() : previous_(set_log_writer(&buffer_)) {}

LogCapture::~LogCapture() {
  set_log_writer(previous_);
}

std::vector<std::string> LogCapture::messages() const {
  return without_stamps(lines());
}

std::vector<std::string> without_stamps(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const std::string& line : lines) {
    EXPECT_TRUE(stamped(line)) << line;
    // The check above does not stop the test, so a short line is kept whole.
    out.push_back(line.size() > kStampSize ? line.substr(kStampSize) : line);
  }
  return out;
}

}  // namespace vesk::base::testing
