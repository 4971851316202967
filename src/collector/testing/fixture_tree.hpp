#pragma once

// Test support: a throw-away directory tree that stands in for "/" in the tests of the collector
// and of the payload documents made from its facts.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/testing/temp_dir.hpp"

namespace vesk::collector::testing {

class FixtureTree {
 public:
  // The tree's root, the stand-in for "/".
  const std::string& root() const { return root_.path(); }

  // Writes `content` to the file at the absolute device path `path`, making its parents.
  void file(std::string_view path, std::string_view content) const {
    const auto p = at(path);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
  }

  // Makes a FIFO at `path` in place of whatever is there, making its parents.
  void fifo(std::string_view path) const {
    const auto p = at(path);
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::remove(p);
    ::mkfifo(p.c_str(), 0600);
  }

  // Makes the directory `path` and its parents.
  void dir(std::string_view path) const { std::filesystem::create_directories(at(path)); }

  // Makes `path` a symbolic link to `target` (relative targets stay inside the tree).
  void link(std::string_view path, std::string_view target) const {
    const auto p = at(path);
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::create_symlink(target, p);
  }

 private:
  std::filesystem::path at(std::string_view path) const { return root() + std::string(path); }

  base::testing::TempDir root_{"vesk-root"};
};

}  // namespace vesk::collector::testing
