/*
 * Checks the exact output of log_line: each test creates a LogCapture before logging, then
 * compares what it collected.
 */
#include "base/logger.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/log_capture.hpp"

namespace vesk::base {
namespace {

TEST(Logger, WritesOneLineEachAndAddsOnlyMissingLineEnds) {
  const testing::LogCapture log;
  log_line("warning: no line end");
  log_line("error: has one\n");
  // An empty message still yields a bare line end, the second "\n" closing the expected text.
  log_line("");
  EXPECT_EQ(log.text(), "warning: no line end\nerror: has one\n\n");
}

TEST(Logger, ShowsControlsFromOutsideTextAndStaysOneLine) {
  const testing::LogCapture log;
  // The literal is split after \x07 because "bad" consists of hex digits, which would extend the
  // escape.
  log_line(
      "error: submit registration data: snapd: \x1b]0;owned\x07"
      "bad\r\n(status 400)");
  log_line("warning: two\nlines\n");
  log_line("[09:05:07] caf\u00e9\tok \\ \u009b");
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                R"(error: submit registration data: snapd: \x1b]0;owned\abad\r\n(status 400))",
                R"(warning: two\nlines)",
                "[09:05:07] caf\u00e9\tok \\ \\u009b",
            }));
}

}  // namespace
}  // namespace vesk::base
