/*
 * Checks the padding, cutting and border width of the banner boxes at the width the program uses.
 */
#include "provision/banner.hpp"

#include <gtest/gtest.h>

namespace vesk::provision {
namespace {

TEST(Banner, BoxLineCentresWithTheOddSpaceOnTheRightAndCutsLongText) {
  struct Case {
    std::string text;
    std::size_t left;
    std::size_t right;
  };
  // With 38 columns, 14 characters leave 24 spaces, 12 on each side; 19 characters leave 19, split
  // 9 and 10. The last two rows are the limits, all padding and none.
  for (const Case& c : {Case{"ABCD-EFGH-JKLM", 12, 12}, Case{std::string(19, 'x'), 9, 10},
                        Case{"", 19, 19}, Case{std::string(38, 'y'), 0, 0}}) {
    EXPECT_EQ(boxLine(c.text, kBannerWidth),
              "|" + std::string(c.left, ' ') + c.text + std::string(c.right, ' ') + "|");
  }
  const std::string longText(45, 'z');
  EXPECT_EQ(boxLine(longText, kBannerWidth), "|" + longText.substr(0, 38) + "|");
  EXPECT_EQ(boxBorder(kBannerWidth), "+" + std::string(38, '-') + "+");
  EXPECT_EQ(boxBorder(kBannerWidth).size(), boxLine("x", kBannerWidth).size());
}

}  // namespace
}  // namespace vesk::provision
