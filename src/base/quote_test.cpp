#include "base/quote.hpp"

#include <gtest/gtest.h>

namespace vesk::base {
namespace {

TEST(Quote, EscapesLikeGoPercentQ) {
  const struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", R"("")"},
      {"claiming-token", R"("claiming-token")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      // Printable non-ASCII text stays as it is, a correctly encoded U+FFFD included.
      {"h\u00e9llo \u263a \u65e5\u672c \U0001F600 \uFFFD",
       "\"h\u00e9llo \u263a \u65e5\u672c \U0001F600 \uFFFD\""},
      // Bytes that are not valid UTF-8 are shown one by one.
      {"\xff", R"("\xff")"},
      {"a\xe2\x82", R"("a\xe2\x82")"},                // cut-off sequence
      {"\xc0\x80", R"("\xc0\x80")"},                  // overlong NUL
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      // Non-printable code points.
      {"\u0085\u00a0\u00ad", R"("\u0085\u00a0\u00ad")"},
      {"\u2028\u2029\u200b\u202e\ufeff", R"("\u2028\u2029\u200b\u202e\ufeff")"},
      {"\ue000\ufdd0\ufffe", R"("\ue000\ufdd0\ufffe")"},
      {"\U000F0000\U000E0001\U0001FFFF", R"("\U000f0000\U000e0001\U0001ffff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(QuoteBytes, EscapesTheChosenBytesOneByOne) {
  const struct {
    std::string_view in;
    std::string_view controls_and_del;
    std::string_view controls_and_non_ascii;
  } cases[] = {
      {"", R"("")", R"("")"},
      {R"(a"b\c)", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\t\n\x1b", R"("\x09\x0a\x1b")", R"("\x09\x0a\x1b")"},
      {std::string_view("\x00\x7f", 2), "\"\\x00\\x7f\"", "\"\\x00\x7f\""},
      {"caf\u00e9 \x9b\xff", "\"caf\u00e9 \x9b\xff\"", R"("caf\xc3\xa9 \x9b\xff")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_bytes(c.in, EscapedBytes::c0_and_del), c.controls_and_del) << c.in;
    EXPECT_EQ(quote_bytes(c.in, EscapedBytes::c0_and_non_ascii), c.controls_and_non_ascii) << c.in;
  }
}

TEST(EscapeControls, MakesControlsVisibleAndKeepsEverythingElse) {
  const struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      // Ordinary text, byte for byte: tab, quotes, backslashes and non-ASCII text stay.
      {"", ""},
      {"cannot refresh snap \"core22\": store unavailable",
       "cannot refresh snap \"core22\": store unavailable"},
      {"a\tb \\x1b C:\\path", "a\tb \\x1b C:\\path"},
      {"h\u00e9llo \u263a \u65e5\u672c \U0001F600 \u00a0\u2028\u202e",
       "h\u00e9llo \u263a \u65e5\u672c \U0001F600 \u00a0\u2028\u202e"},
      // What would clear the screen, retitle the terminal or start a new line.
      {"\x1b[2J\x1b[H", R"(\x1b[2J\x1b[H)"},
      {"\x1b]0;owned\x07", R"(\x1b]0;owned\a)"},
      {"one\ntwo\r\n", R"(one\ntwo\r\n)"},
      {std::string_view("\x00\x01\x08\x0b\x0c\x1f\x7f", 7), R"(\x00\x01\b\v\f\x1f\x7f)"},
      // C1 controls as code points, the first and the last of them and CSI.
      {"\u0080\u009b2J\u009f", R"(\u0080\u009b2J\u009f)"},
      // Stray bytes 0x80-0x9F are C1 controls to an 8-bit terminal; other stray bytes stay.
      {"\x9b"
       "2J \x80\x9f",
       R"(\x9b2J \x80\x9f)"},
      {"\xa0\xff\xc3(", "\xa0\xff\xc3("},
      {"\xe2\x82", "\xe2\\x82"},         // a cut-off sequence: its lead byte stays
      {"\xc2\x9b", R"(\u009b)"},         // encoded C1, not two stray bytes
      {"\xe2\x82\xac", "\xe2\x82\xac"},  // the euro sign holds 0x82, yet it is one character
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in), c.want) << c.in;
}

TEST(EscapeControls, IsIdempotent) {
  // A line that passes two writers that escape is shown the same.
  const std::string once = escape_controls("\x1b[31m\u009b\x9b\n");
  EXPECT_EQ(escape_controls(once), once);
}

TEST(QuoteField, QuotesOnlyValuesThatCouldChangeTheLine) {
  const struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"VSK-7Q4M-0001", "VSK-7Q4M-0001"},
      {"2026-01-31T08:15:00Z", "2026-01-31T08:15:00Z"},
      {"claiming-token", "claiming-token"},
      {"1.2.0", "1.2.0"},
      {"s\u00e9rie-\u65e5\u672c", "s\u00e9rie-\u65e5\u672c"},
      {"", ""},
      {"VSK 0001", R"("VSK 0001")"},
      {"VSK-0001 result=incomplete", R"("VSK-0001 result=incomplete")"},
      {"a=b", R"("a=b")"},
      {R"(say"hi")", R"("say\"hi\"")"},
      {R"(back\slash)", R"("back\\slash")"},
      {"VSK\nDONE flow=basic result=registered", R"("VSK\nDONE flow=basic result=registered")"},
      {"\x1b[2J", R"("\x1b[2J")"},
      {"tab\there", R"("tab\there")"},
      {"\u0085", R"("\u0085")"},
      {"no\u00a0break", R"("no\u00a0break")"},
      {"line\u2028sep", R"("line\u2028sep")"},
      {"\xff", R"("\xff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_field(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vesk::base
