#include "provision/token_banner.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace vesk::provision {
namespace {

std::string tokenBanner(std::string_view token) {
  ::testing::internal::CaptureStdout();
  printTokenBanner(token);
  return ::testing::internal::GetCapturedStdout();
}

TEST(TokenBanner, ATokenFromItsFileCannotSteerTheConsole) {
  EXPECT_NE(tokenBanner("ABCD-EFGH-JKMN").find("\n|            ABCD-EFGH-JKMN            |\n"),
            std::string::npos);
  const std::string hostile = tokenBanner("\x1b[2J\x1b]0;owned\x07\n|");
  EXPECT_NE(hostile.find(R"(\x1b[2J\x1b]0;owned\a\n|)"), std::string::npos) << hostile;
  EXPECT_EQ(hostile.find('\x1b'), std::string::npos);
  EXPECT_EQ(std::count(hostile.begin(), hostile.end(), '\n'), 12) << "the banner and its hint";
}

}  // namespace
}  // namespace vesk::provision
