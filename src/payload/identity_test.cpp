/*
 * Compares the hashes with what the sha256sum command prints, so the expected values come from a
 * separate implementation. Files are made in a FixtureTree and reached through links, as the
 * running executable is through /proc/self/exe. Other tests replace or delete a file while it is
 * open, and check the exact messages when readlink, open, read or loading libcrypto fails.
 */
#include "payload/identity.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <filesystem>

#include "base/json.hpp"
#include "collector/testing/fixture_tree.hpp"

namespace vesk::payload {
namespace {

using collector::testing::FixtureTree;

// The hash that coreutils' sha256sum prints for `path`.
std::string sha256sum(const std::string& path) {
  // The quotes let the path hold spaces; it must not contain a single quote itself.
  const std::string cmd = "sha256sum '" + path + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char out[65] = {};
  // Takes just the 64 digest characters and leaves the file name printed after them. If the
  // command prints less, the short string fails the caller's comparison.
  const std::size_t n = std::fread(out, 1, 64, p);
  ::pclose(p);
  return std::string(out, n);
}

TEST(CollectorJSON, HashOnlyWhenKnown) {
  EXPECT_EQ(base::dump_compact(CollectorJSON({"vesk-provisioning", "1.2.0", ""})),
            R"({"name":"vesk-provisioning","version":"1.2.0"})");
  EXPECT_EQ(base::dump_compact(CollectorJSON({"vesk-provisioning", "1.2.0", std::string(64, 'a')})),
            R"({"name":"vesk-provisioning","version":"1.2.0","binary_sha256":")" +
                std::string(64, 'a') + "\"}");
}

TEST(BinarySHA256, MatchesSha256sum) {
  const FixtureTree tree;
  // More than one read's worth: at 65536 bytes a read, three full buffers and 3392 bytes.
  std::string big(200000, '\0');
  // i * 7 alone repeats every 256 bytes; i / 251 shifts the pattern, so byte 0 is 0 but byte 256
  // is 1. A chunk lost or hashed twice thus changes the digest.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  tree.file("/empty", "");
  tree.file("/big", big);
  for (const char* name : {"/empty", "/big"}) {
    tree.link(std::string(name) + "-link", tree.root() + name);
    auto got = hashLinkedFile(tree.root() + name + "-link");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, sha256sum(tree.root() + name)) << name;
  }

  auto self = SelfBinarySHA256();
  ASSERT_TRUE(self) << self.error().message();
  EXPECT_EQ(*self, sha256sum(std::filesystem::read_symlink("/proc/self/exe")));
  EXPECT_EQ(self->find_first_not_of("0123456789abcdef"), std::string::npos);
}

// An upgrade replaces the executable while it runs, or removes it: the hash stays the one of the
// running image. A descriptor's link in /proc stands for /proc/self/exe, which acts the same.
TEST(BinarySHA256, FileReplacedOrDeletedWhileOpen) {
  const FixtureTree tree;
  for (const bool replaced : {true, false}) {
    SCOPED_TRACE(replaced ? "replaced" : "deleted");
    tree.file("/prog", "the running image");
    const std::string prog = tree.root() + "/prog";
    // Taken before the change below, after which the name no longer leads to these bytes.
    const std::string running = sha256sum(prog);
    const int fd = ::open(prog.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (replaced) {
      tree.file("/prog.new", "the upgrade");
      // The rename puts another file under the name; writing into /prog itself would change the
      // very file `fd` holds open.
      std::filesystem::rename(tree.root() + "/prog.new", prog);
    } else {
      std::filesystem::remove(prog);
    }
    // For a file whose name is gone, the link reads as the old path with " (deleted)" added, so
    // opening that text instead of the link would fail.
    auto got = hashLinkedFile("/proc/self/fd/" + std::to_string(fd));
    ::close(fd);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, running);
  }
}

TEST(BinarySHA256, Failures) {
  const FixtureTree tree;
  tree.dir("/dir");
  const std::string missing = tree.root() + "/missing";
  const std::string dir = tree.root() + "/dir";
  tree.link("/to-missing", missing);
  tree.link("/to-dir", dir);
  EXPECT_EQ(hashLinkedFile(missing).error().message(),
            "locate self: readlink " + missing + ": No such file or directory");
  // readlink works on a dangling link, so the failure comes from the open.
  EXPECT_EQ(hashLinkedFile(tree.root() + "/to-missing").error().message(),
            "open self \"" + missing + "\": open " + missing + ": No such file or directory");
  // A directory can be opened read-only; it is the read that fails, hence "hash self" and not
  // "open self".
  EXPECT_EQ(hashLinkedFile(tree.root() + "/to-dir").error().message(),
            "hash self \"" + dir + "\": read " + dir + ": Is a directory");
}

// Without a libcrypto that serves, the error says why it does not.
TEST(BinarySHA256, LibcryptoThatCannotServe) {
  const FixtureTree tree;
  tree.file("/prog", "the running image");
  tree.link("/prog-link", tree.root() + "/prog");
  // Gives a Result that holds the loader's error, which must come back at the end of the message.
  // The file itself exists and opens, so nothing else can fail first.
  const auto crypto = base::open_libcrypto("libvesk-no-such-library.so.3");
  ASSERT_FALSE(crypto);
  EXPECT_EQ(
      hashLinkedFile(tree.root() + "/prog-link", crypto).error().message(),
      "hash self \"" + tree.root() + "/prog\": SHA-256 unavailable: " + crypto.error().message());
}

}  // namespace
}  // namespace vesk::payload
