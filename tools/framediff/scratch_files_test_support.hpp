#pragma once

// The scratch directory of framediff's file tests: made anew for each test and removed, with
// what the test wrote there, after it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace framediff {

class ScratchFiles : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/framediff_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes `bytes` to the file `name` of the directory and gives its path.
  std::string write(const char* name, const std::vector<uint8_t>& bytes) {
    const std::string path = dir_ / name;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    EXPECT_NE(file, nullptr);
    // fwrite must not see the null data pointer of an empty vector.
    if (!bytes.empty()) {
      EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    }
    EXPECT_EQ(std::fclose(file), 0);
    return path;
  }

  std::filesystem::path dir_;
};

}  // namespace framediff
