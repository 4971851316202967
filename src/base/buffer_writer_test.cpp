/*
 * Checks that BufferWriter joins successive writes and splits the text into lines.
 */
#include "base/testing/buffer_writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk::base {
namespace {

// An empty line is kept, and "four" counts without a closing newline.
TEST(BufferWriter, SplitsLines) {
  testing::BufferWriter w;
  w.write("one\n");
  w.write("two\n\nfour");
  EXPECT_EQ(w.text(), "one\ntwo\n\nfour");
  EXPECT_EQ(w.lines(), (std::vector<std::string>{"one", "two", "", "four"}));
  w.clear();
  EXPECT_TRUE(w.lines().empty());
}

}  // namespace
}  // namespace vesk::base
