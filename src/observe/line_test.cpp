/*
 * Pins the boundary of truncate: 200 bytes pass unchanged, and one more brings the cut and dots.
 */
#include "observe/line.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk::observe {
namespace {

TEST(Line, TruncateCutsAfter200Bytes) {
  EXPECT_EQ(truncate(std::string(200, 'x')), std::string(200, 'x'));
  EXPECT_EQ(truncate(std::string(201, 'x')), std::string(200, 'x') + "...");
}

}  // namespace
}  // namespace vesk::observe
