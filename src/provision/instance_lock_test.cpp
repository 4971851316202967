#include "provision/instance_lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"

namespace vesk::provision {
namespace {

using base::testing::TempDir;

// A lock is a process's own: another process must ask. The child takes the lock, reports, and
// waits to be killed.
pid_t childHoldingLock(const std::string& dir) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto attempt = tryInstanceLock(dir);
    const char taken = attempt && attempt->taken ? 'y' : 'n';
    (void)!::write(ready[1], &taken, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char taken = 0;
  (void)!::read(ready[0], &taken, 1);
  ::close(ready[0]);
  EXPECT_EQ(taken, 'y');
  return pid;
}

TEST(InstanceLock, HeldByAnotherProcessUntilItIsKilled) {
  TempDir tmp("instance-lock");
  const std::string dir = tmp / "vesk-provisioning";
  const pid_t holder = childHoldingLock(dir);
  ASSERT_GT(holder, 0);
  EXPECT_EQ(base::testing::read_text(dir + "/lock"), std::to_string(holder) + "\n");
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755 & ~mask);

  auto refused = tryInstanceLock(dir);
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_FALSE(refused->taken);
  EXPECT_EQ(refused->holder, holder);

  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  auto taken = tryInstanceLock(dir);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_TRUE(taken->taken);
  EXPECT_EQ(base::testing::read_text(dir + "/lock"), std::to_string(::getpid()) + "\n");
}

// What stands where the directory or the file should be is refused, not followed or waited on.
TEST(InstanceLock, RefusesWhatIsNotItsDirectoryAndFile) {
  namespace fs = std::filesystem;
  const struct {
    const char* name;
    std::function<void(const std::string& dir, const std::string& elsewhere)> make;
    const char* error;
  } cases[] = {
      {"no parent",
       [](const std::string& dir, const std::string&) { fs::remove(fs::path(dir).parent_path()); },
       "mkdir "},
      {"directory is a link",
       [](const std::string& dir, const std::string& elsewhere) {
         fs::create_directory_symlink(elsewhere, dir);
       },
       "open "},
      {"directory is a file",
       [](const std::string& dir, const std::string&) { std::ofstream(dir).put('x'); }, "open "},
      {"file is a link",
       [](const std::string& dir, const std::string& elsewhere) {
         fs::create_directory(dir);
         fs::create_symlink(elsewhere + "/lock", dir + "/lock");
       },
       "open "},
      {"file is a FIFO",
       [](const std::string& dir, const std::string&) {
         fs::create_directory(dir);
         ASSERT_EQ(::mkfifo((dir + "/lock").c_str(), 0644), 0);
       },
       "is a FIFO, not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp("instance-lock");
    fs::create_directory(tmp / "parent");
    fs::create_directory(tmp / "elsewhere");
    const std::string dir = tmp / "parent/vesk-provisioning";
    c.make(dir, tmp / "elsewhere");

    auto attempt = tryInstanceLock(dir);
    ASSERT_FALSE(attempt);
    EXPECT_NE(attempt.error().message().find(c.error), std::string::npos)
        << attempt.error().message();
    EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));
  }
}

}  // namespace
}  // namespace vesk::provision
