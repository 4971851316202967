#include "base/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vesk::base {
namespace {

bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

int open_null() {
  return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

TEST(UniqueFd, ClosesWhatItOwnsOnceAndOnlyThat) {
  int fd = open_null();
  ASSERT_GE(fd, 0);
  {
    UniqueFd owner(fd);
    EXPECT_TRUE(owner);
    EXPECT_EQ(owner.get(), fd);
    UniqueFd moved(std::move(owner));
    EXPECT_FALSE(owner);  // NOLINT(bugprone-use-after-move): a moved-from owner owns nothing
    EXPECT_TRUE(is_open(fd));
  }
  EXPECT_FALSE(is_open(fd));

  fd = open_null();
  const int other = open_null();
  UniqueFd owner(fd);
  owner = UniqueFd(other);  // the old one is closed, the new one kept
  EXPECT_FALSE(is_open(fd));
  EXPECT_TRUE(is_open(other));
  owner.reset();
  EXPECT_FALSE(is_open(other));
  EXPECT_FALSE(UniqueFd(-1));
}

TEST(UniqueFd, ReleaseGivesTheDescriptorUpAndCloseReportsTheResult) {
  const int fd = open_null();
  int kept = -1;
  {
    UniqueFd owner(fd);
    kept = owner.release();
    EXPECT_FALSE(owner);
  }
  EXPECT_EQ(kept, fd);
  EXPECT_TRUE(is_open(fd));

  UniqueFd owner(kept);
  EXPECT_TRUE(owner.close());
  EXPECT_FALSE(owner);
  EXPECT_FALSE(is_open(fd));
  EXPECT_TRUE(owner.close());  // nothing owned: nothing to fail
}

}  // namespace
}  // namespace vesk::base
