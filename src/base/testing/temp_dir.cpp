/*
 * Makes a uniquely named directory and removes it from the destructor or from an exit hook,
 * whichever runs. Both compare process ids first, so a forked copy leaves its parent's directory
 * alone.
 */
#include "base/testing/temp_dir.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace vesk::base::testing {

namespace {

// Removes `path` with all it holds when this is the process `owner`.
void remove_if_owner(const std::string& path, pid_t owner) {
  if (::getpid() != owner) return;
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path, ignored);
}

}  // namespace

TempDir::TempDir(std::string_view prefix) : owner_(::getpid()) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + pattern + ": " + std::generic_category().message(errno));
  }
  // mkdtemp has replaced the X's in place, so `pattern` is now the real path.
  path_ = pattern;
  removal_at_exit_ =
      add_exit_hook([path = path_, owner = owner_] { remove_if_owner(path, owner); });
}

TempDir::~TempDir() {
  removal_at_exit_ = ExitHookRegistration();
  remove_if_owner(path_, owner_);
}

std::string TempDir::operator/(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

}  // namespace vesk::base::testing
