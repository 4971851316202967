/*
 * Puts each sample serial between fixed fields and compares the whole line, so a stray key or line
 * break from the value would show. Printable non-ASCII text stays bare, while U+0085 and the lone
 * byte 0x9b, which is not valid UTF-8, come out quoted and escaped.
 */
#include "provision/result_line.hpp"

#include <gtest/gtest.h>

namespace vesk::provision {
namespace {

TEST(ResultLine, OneLineWithExactlyItsKeysWhateverTheValuesHold) {
  const struct {
    std::string_view serial;
    std::string_view written;
  } cases[] = {
      {"VSK-7Q4M-0001", "VSK-7Q4M-0001"},
      {"unknown", "unknown"},
      {"s\u00e9rie-\u65e5\u672c", "s\u00e9rie-\u65e5\u672c"},
      // A space or "=" would add keys; a line break would forge a whole line.
      {"VSK 0001", R"("VSK 0001")"},
      {"VSK-0001 result=incomplete", R"("VSK-0001 result=incomplete")"},
      {"a=b", R"("a=b")"},
      {"VSK-0001\nDONE flow=basic version=1.2.0 result=registered os-serial=forged",
       R"("VSK-0001\nDONE flow=basic version=1.2.0 result=registered os-serial=forged")"},
      {"VSK-0001\r", R"("VSK-0001\r")"},
      {"\x1b]0;owned\x07", R"("\x1b]0;owned\a")"},
      {R"("quoted")", R"("\"quoted\"")"},
      {R"(C:\serial)", R"("C:\\serial")"},
      {"\u0085next", R"("\u0085next")"},
      {"\x9b", R"("\x9b")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resultLine("DONE", {{"flow", "basic"},
                                  {"result", "registered"},
                                  {"os-serial", c.serial},
                                  {"ended", "2026-01-31T08:15:00Z"}}),
              "DONE flow=basic result=registered os-serial=" + std::string(c.written) +
                  " ended=2026-01-31T08:15:00Z\n")
        << c.serial;
  }
  // Each field brings its own leading space, so with no fields nothing stands between the word and
  // the newline.
  EXPECT_EQ(resultLine("START", {}), "START\n");
}

}  // namespace
}  // namespace vesk::provision
