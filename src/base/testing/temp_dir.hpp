#pragma once

// A directory of a test's own under $TMPDIR (/tmp by default), removed with all it holds when
// the test is done with it, or when the process that made it ends through exit_process (a death
// test's child runs no destructors).

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/process_exit.hpp"

namespace vesk::base::testing {

class TempDir {
 public:
  // Makes "<$TMPDIR>/<prefix>-XXXXXX" with mkdtemp; throws when it cannot.
  explicit TempDir(std::string_view prefix);
  // Removes the directory and everything in it, but only in the process that made it: a forked
  // child that runs destructors or exit hooks must not take its parent's directory away.
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory's absolute path.
  const std::string& path() const { return path_; }
  // The path of `name` inside the directory.
  std::string operator/(std::string_view name) const;

 private:
  std::string path_;
  pid_t owner_;
  ExitHookRegistration removal_at_exit_;
};

}  // namespace vesk::base::testing
