#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace vesk::base {
namespace {

TEST(Text, TrimSpaceRemovesWhiteSpaceAtBothEnds) {
  const struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"ABCD-EFGH-JKLM\n", "ABCD-EFGH-JKLM"},
      {"\r\n  two words \t", "two words"},
      {"inner\n\nkept", "inner\n\nkept"},
      {"\u00a0\u3000token\u2028\u0085", "token"},
      {"\u2000\u200a", ""},
      // Not white space: zero-width space, a stray byte, a cut-off sequence.
      {"\u200bx\u200b", "\u200bx\u200b"},
      {" \xff ", "\xff"},
      {" \xe3\x80 ", "\xe3\x80"},
      {"\xa0 x", "\xa0 x"},  // a lone continuation byte, not U+00A0
  };
  for (const auto& c : cases) EXPECT_EQ(trim_space(c.in), c.want) << c.in;
}

TEST(Text, TrimRemovesTheGivenBytesOnly) {
  EXPECT_EQ(trim(" \tkey: value\r\n", " \t\r\n"), "key: value");
  EXPECT_EQ(trim("\u00a0x\u00a0", " \t"), "\u00a0x\u00a0");  // ASCII sets only
  EXPECT_EQ(trim("  ", " "), "");
  EXPECT_EQ(trim_right("https://store.example//", "/"), "https://store.example");
  EXPECT_EQ(trim_right("/a/b", "/"), "/a/b");
  EXPECT_EQ(trim_right("///", "/"), "");
  EXPECT_EQ(trim_right("", "/"), "");
  EXPECT_EQ(trim_left("\t \tmore  \n", " \t"), "more  \n");
  EXPECT_EQ(trim_left(" \t ", " \t"), "");
  EXPECT_EQ(trim_left("x ", " "), "x ");
}

TEST(Text, AsciiCaseLeavesOtherBytesAlone) {
  EXPECT_EQ(ascii_lower("Content-LENGTH \u00c9\xff"), "content-length \u00c9\xff");
  EXPECT_TRUE(iequals("Transfer-Encoding", "transfer-encoding"));
  EXPECT_TRUE(iequals("", ""));
  EXPECT_FALSE(iequals("chunked", "chunke"));
  EXPECT_FALSE(iequals("\u00c9", "\u00e9"));  // no case folding beyond ASCII
  EXPECT_FALSE(iequals("[", "{"));            // 0x5b and 0x7b differ by the case bit only
}

TEST(Text, TruncateCutsBytesPastTheLimit) {
  const std::string at_limit(200, 'a');
  EXPECT_EQ(truncate(std::string(199, 'a')), std::string(199, 'a'));
  EXPECT_EQ(truncate(at_limit), at_limit);
  EXPECT_EQ(truncate(at_limit + "b"), at_limit + "...");
  EXPECT_EQ(truncate(""), "");
  // Bytes, not characters: a two-byte character across the limit is split.
  const std::string wide = std::string(199, 'a') + "\u00e9";
  EXPECT_EQ(truncate(wide), std::string(199, 'a') + "\xc3...");
  EXPECT_EQ(truncate("abcdef", 3), "abc...");
}

TEST(Text, Utf8PrefixNeverEndsInsideACharacter) {
  const std::string face = "a\U0001F600b";  // a, four bytes, b
  for (const auto& [s, limit, prefix] :
       std::vector<std::tuple<std::string, std::size_t, std::string>>{
           {"abcdef", 10, "abcdef"},
           {"abcdef", 3, "abc"},
           {"", 0, ""},
           {"a\u00e9", 2, "a"},
           {"a\u00e9", 3, "a\u00e9"},
           {face, 1, "a"},
           {face, 4, "a"},
           {face, 5, "a\U0001F600"},
           {"\u00e9", 1, ""},
           // No UTF-8: a run of continuation bytes is cut at the limit.
           {"a\x80\x80\x80\x80\x80", 4, "a\x80\x80\x80"},
       }) {
    EXPECT_EQ(utf8_prefix(s, limit), prefix) << limit;
  }
}

}  // namespace
}  // namespace vesk::base
