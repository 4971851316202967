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

}  // namespace
}  // namespace vesk::base
