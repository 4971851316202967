/*
 * Exercises making, loading, storing and discarding tokens against real files in a temporary
 * directory. The Generate tests mostly feed in byte sources with known output, so the expected
 * characters can be worked out beforehand. The TokenFile tests then look at what a call left on
 * disk: content, mode, owner and the names beside the file. Two tables go through the kinds of
 * thing a token path can be: a row's setup fills a directory of its own, the call runs on the path
 * in it, and the row's check inspects the outcome. A row whose setup reports failure is skipped,
 * not failed.
 */
#include "claim/token.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"

namespace vesk::claim {
namespace {

namespace fs = std::filesystem;
using base::testing::read_text;

// Accepts three groups of four alphabet characters with hyphens at indexes 4 and 9, 14 characters
// in all. The size is tested first because the indexing after it relies on it.
bool wellFormed(const std::string& token) {
  if (token.size() != 14 || token[4] != '-' || token[9] != '-') return false;
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (i == 4 || i == 9) continue;
    if (kTokenAlphabet.find(token[i]) == std::string_view::npos) return false;
  }
  return true;
}

// A random source that hands out 0, 1, 2, … 255, 0, 1, … so every byte value occurs equally.
RandomSource countingSource() {
  // The counter lives in the closure, so it runs on from one call to the next of the same source,
  // and its 8-bit unsigned type makes 255 wrap to 0.
  return [next = std::uint8_t{0}](std::span<std::uint8_t> out) mutable -> base::Status {
    for (auto& b : out) b = next++;
    return {};
  };
}

// The closure keeps its own copy of the error, so a temporary may be passed in. The buffer is left
// untouched.
RandomSource failingSource(const base::Error& err) {
  return [err](std::span<std::uint8_t>) -> base::Status { return std::unexpected(err); };
}

// The text for "no error" is not empty, so a single string comparison tells success from an error,
// even one with an empty message.
std::string message(const std::optional<base::Error>& err) {
  return err ? err->message() : "(no error)";
}

// The names in `dir`, sorted.
std::vector<std::string> entriesOf(const fs::path& dir) {
  std::vector<std::string> names;
  // The iterator returns hidden names too, so a temporary left behind shows up in the comparisons.
  // Its order is unspecified, which is why the names are sorted.
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Gives each test a fresh directory and a token path in it that does not exist yet; a test that
// needs a file there makes it first.
class TokenFile : public ::testing::Test {
 protected:
  // With a umask of 022 a file created with the usual 0666 would end up as 0644, so a mode of 0600
  // in a test must come from the code that wrote the token. The umask belongs to the whole
  // process, hence the restore in TearDown.
  void SetUp() override { oldUmask_ = ::umask(022); }
  void TearDown() override { ::umask(oldUmask_); }

  // The stream is a temporary that is closed at the end of the statement, so the content is on
  // file before the next line of a test runs.
  void write(const std::string& content) const {
    std::ofstream(path_, std::ios::binary) << content;
  }
  std::string read() const { return read_text(path_); }
  // Follows symbolic links, so for a link this is the mode of the file it leads to.
  fs::perms perms() const { return fs::status(path_).permissions() & fs::perms::mask; }
  std::vector<std::string> entries() const { return entriesOf(dir_); }

  // Members are initialised in the order declared: the path is built from the directory, and the
  // directory from the temporary one, so these three must stay in this order.
  base::testing::TempDir temp_{"vesk-token"};
  fs::path dir_ = temp_.path();
  std::string path_ = (dir_ / "claiming-token").string();
  mode_t oldUmask_ = 0;
};

TEST(Generate, MapsEachByteModuloTheAlphabetInOrder) {
  auto token = Generate([](std::span<std::uint8_t> out) -> base::Status {
    // The values sit at the edges of the mapping: 7 is the last digit and 8 the first letter, 30
    // is Z, and 31 and 62 wrap to index 0. 247 is 7 * 31 + 30, so Z again; 255 is 8 * 31 + 7, so
    // 9.
    const std::array<std::uint8_t, 12> bytes{0, 7, 8, 30, 31, 61, 62, 247, 255, 100, 17, 23};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return {};
  });
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, "29AZ-2Z2Z-99KS");
}

// 256 is 8 * 31 + 8, so indexes 0 to 7 are hit by nine byte values and the other 23 by eight. Over
// three full rounds of the byte values that makes 27 and 24.
TEST(Generate, FirstEightCharactersGetTheNineExtraByteValues) {
  // 64 tokens take 768 bytes: every byte value exactly three times.
  std::map<char, int> counts;
  // One source serves all the calls; a new one per token would start at 0 again and give the same
  // token each time.
  auto source = countingSource();
  for (int i = 0; i < 64; ++i) {
    auto token = Generate(source);
    ASSERT_TRUE(token);
    // Adding 0 for a hyphen keeps the separators out of the counts.
    for (const char c : *token) counts[c] += c == '-' ? 0 : 1;
  }
  for (std::size_t i = 0; i < kTokenAlphabet.size(); ++i) {
    EXPECT_EQ(counts[kTokenAlphabet[i]], i < 8 ? 27 : 24) << kTokenAlphabet[i];
  }
}

// A digit comes from nine of the 256 byte values and a letter from eight, so the expected ratio
// per character is 9 / 8 = 1.125.
TEST(Generate, SystemTokensAreWellFormedAndDigitsComeNineEighthsAsOften) {
  std::map<char, long> counts;
  constexpr int tokens = 100000;
  for (int i = 0; i < tokens; ++i) {
    auto token = Generate();
    ASSERT_TRUE(token);
    ASSERT_TRUE(wellFormed(*token)) << *token;
    for (const char c : *token) ++counts[c];
  }
  double digits = 0, letters = 0;
  for (std::size_t i = 0; i < kTokenAlphabet.size(); ++i) {
    (i < 8 ? digits : letters) += static_cast<double>(counts[kTokenAlphabet[i]]);
  }
  // 1.2M characters: the ratio's standard deviation is about 0.2%, so ±3% cannot flake.
  const double ratio = (digits / 8) / (letters / 23);
  EXPECT_GT(ratio, 1.125 * 0.97);
  EXPECT_LT(ratio, 1.125 * 1.03);
  // The characters left out of the alphabet, and lower-case ones, must not turn up. Looking up a
  // character that was not counted yields 0.
  for (const char c : std::string_view("01ILOabcxyz")) EXPECT_EQ(counts[c], 0) << c;
}

TEST(Generate, RandomSourceFailure) {
  const base::Error cause("getrandom: Function not implemented");
  auto token = Generate(failingSource(cause));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(),
            "token: CSPRNG unavailable: getrandom: Function not implemented");
  // The original error must still be recognisable inside the wrapped one, which the comparison of
  // texts above does not show.
  EXPECT_TRUE(base::is(token.error(), cause));
}

TEST_F(TokenFile, NewTokenIsStoredWith0600AndOneLineFeedThenReloaded) {
  auto first = LoadOrGenerate(path_, Reset::no);
  ASSERT_FALSE(first.error) << message(first.error);
  EXPECT_TRUE(wellFormed(first.token)) << first.token;
  EXPECT_EQ(read(), first.token + "\n");
  EXPECT_EQ(perms(), fs::perms::owner_read | fs::perms::owner_write);
  // The token file alone is left, so no temporary outlives a successful write.
  EXPECT_EQ(entries(), std::vector<std::string>{"claiming-token"});

  auto again = LoadOrGenerate(path_, Reset::no);
  EXPECT_FALSE(again.error);
  EXPECT_EQ(again.token, first.token);
}

TEST_F(TokenFile, StoredTokenIsTrimmedAndTakenAsWrittenWithoutRewriting) {
  struct Case {
    std::string content, token;
  };
  // Only the ends are trimmed: the space inside "my token" stays. "hello" shows that a stored
  // token is not held to the shape of a generated one.
  for (const Case& c : {Case{"  ABCD-EFGH-JKMN\r\n", "ABCD-EFGH-JKMN"}, Case{"hello\n", "hello"},
                        Case{"\tmy token \v", "my token"}}) {
    write(c.content);
    // A source that fails shows that no new token is made.
    auto got = LoadOrGenerate(path_, Reset::no, failingSource(base::Error("unused")));
    EXPECT_FALSE(got.error);
    EXPECT_EQ(got.token, c.token);
    // The content is compared with its white space, so writing back the trimmed token would be
    // noticed.
    EXPECT_EQ(read(), c.content);
  }
}

// White space alone trims to an empty token, which counts as having none stored.
TEST_F(TokenFile, BlankFileIsReplacedByANewToken) {
  write("  \n\n \r\n");
  auto got = LoadOrGenerate(path_, Reset::no);
  ASSERT_FALSE(got.error);
  EXPECT_TRUE(wellFormed(got.token));
  EXPECT_EQ(read(), got.token + "\n");
}

TEST_F(TokenFile, ResetReplacesAValidTokenAndKeepsThePermissions) {
  write("2222-2222-2222\n");
  // 0640 is neither the 0600 of a new token file nor the 0644 that the umask would give, so
  // finding it afterwards proves that the mode was carried over.
  ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
  auto got = LoadOrGenerate(path_, Reset::yes);
  ASSERT_FALSE(got.error);
  EXPECT_TRUE(wellFormed(got.token));
  EXPECT_NE(got.token, "2222-2222-2222");
  EXPECT_EQ(read(), got.token + "\n");
  EXPECT_EQ(perms(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(entries(), std::vector<std::string>{"claiming-token"});
}

TEST_F(TokenFile, RewriteKeepsTheOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  write("2222-2222-2222\n");
  // User and group differ from each other, so mixing up the two would be caught as well.
  ASSERT_EQ(::chown(path_.c_str(), 12345, 23456), 0);
  ASSERT_TRUE(persist(path_, "3333-3333-3333"));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 12345U);
  EXPECT_EQ(st.st_gid, 23456U);
  EXPECT_EQ(read(), "3333-3333-3333\n");
}

TEST_F(TokenFile, SymlinkStaysALinkToTheNewContent) {
  const fs::path real = dir_ / "real-token";
  std::ofstream(real) << "OLD\n";
  // The link is relative and resolves against the directory that holds it, not against the working
  // directory of the test.
  fs::create_symlink("real-token", path_);
  ASSERT_TRUE(persist(path_, "NEW1-NEW2-NEW3"));
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(read(), "NEW1-NEW2-NEW3\n");
}

TEST_F(TokenFile, MissingDirectoryStillGivesATokenWithThePersistError) {
  const std::string path = (dir_ / "missing" / "claiming-token").string();
  auto got = LoadOrGenerate(path, Reset::no);
  EXPECT_TRUE(wellFormed(got.token)) << got.token;
  ASSERT_TRUE(got.error);
  // The token path appears twice: once from the wrapping message and once from the failed open.
  EXPECT_EQ(message(got.error), "token: failed to persist to " + path + ": open " + path +
                                    ": No such file or directory");
}

TEST_F(TokenFile, RandomSourceFailureWritesNothing) {
  const base::Error cause("getrandom: Function not implemented");
  auto got = LoadOrGenerate(path_, Reset::yes, failingSource(cause));
  // Without random bytes there is no token to return, unlike a storage failure, where the new
  // token comes back beside the error.
  EXPECT_EQ(got.token, "");
  ASSERT_TRUE(got.error);
  EXPECT_EQ(message(got.error), "token: CSPRNG unavailable: getrandom: Function not implemented");
  EXPECT_TRUE(entries().empty());
}

// -- what is at the token path ------------------------------------------------------------

// A row's directory, and the token path in it.
struct Place {
  fs::path dir;
  std::string path;
};

// Row `row` of a table of token paths, named `name`: a directory of its own under `dir` with the
// token path in it, which `setup` fills (and may move the path); nothing, and a word on standard
// output, when `setup` says the row is not possible here.
std::optional<Place> rowPlace(const fs::path& dir, int row, const char* name,
                              const std::function<bool(Place& at)>& setup) {
  // The row number makes the directory unique, so no row sees the files of another.
  Place at{dir / ("row-" + std::to_string(row)), ""};
  fs::create_directory(at.dir);
  at.path = (at.dir / "claiming-token").string();
  // Setup runs once the directory and the default path exist, since it creates files there and may
  // replace the path.
  if (!setup(at)) {
    std::cout << "skipped row " << name << ": not possible here\n";
    return std::nullopt;
  }
  return at;
}

fs::file_type kind(const std::string& path) {
  // symlink_status does not follow the link, so a link is reported as a link and not as the type
  // of its target.
  return fs::symlink_status(path).type();
}

// A device node like /dev/null (1, 3) or /dev/zero (1, 5), made here so that a fault replaces
// or reads a copy and never the machine's own. Needs the right to make device nodes.
bool makeDevice(const std::string& path, unsigned minor) {
  return ::mknod(path.c_str(), S_IFCHR | 0666, ::makedev(1, minor)) == 0;
}

// A directory in which nothing can be created, even by root: the immutable attribute where
// the file system has it, else no write permission.
bool makeUnwritable(const fs::path& dir) {
  // Permission bits stop an ordinary user but not root, so root goes on to the immutable
  // attribute.
  if (::geteuid() != 0) return ::chmod(dir.c_str(), 0555) == 0;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  // The current flags are read first and the immutable bit is added to them, so other attributes
  // of the directory survive. If either ioctl fails the result is false and the row is skipped.
  const bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                    (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  ::close(fd);
  return done;
}

// Undoes makeUnwritable; an immutable directory could not be removed when the test cleans up. A
// directory that does not exist is passed over, so the call is harmless for rows without one.
void makeWritable(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL) != 0) {
    flags &= ~FS_IMMUTABLE_FL;
    (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  ::close(fd);
  ::chmod(dir.c_str(), 0755);
}

// LoadOrGenerate, ended by opening the FIFO at `path` for writing if it blocks: without that
// a fault would hang the test instead of failing it.
LoadedToken loadOrGenerateUnblocked(const std::string& path, Reset reset, bool* blocked) {
  // The launch policy forces a separate thread; a deferred call would not run before get(). The
  // lambda refers to the parameters, which stay valid because get() is called before this function
  // returns.
  auto call = std::async(std::launch::async, [&] { return LoadOrGenerate(path, reset); });
  *blocked = call.wait_for(std::chrono::seconds(10)) != std::future_status::ready;
  if (*blocked) {
    // A call stuck opening the FIFO for reading is released once a writer opens it, and closing
    // the writer then gives it end of file. O_NONBLOCK makes this open fail instead of hanging
    // when there is no reader.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  return call.get();
}

// The path is the one given to LoadOrGenerate; the cause may name another file, such as the target
// of a link.
std::string persistError(const std::string& path, const std::string& cause) {
  return "token: failed to persist to " + path + ": " + cause;
}

// For rows where the stored content is not used: a well-formed token must come back whether or not
// it could be stored. Pass "(no error)" as the error when storing should succeed.
void expectNewToken(const LoadedToken& got, const std::string& error) {
  EXPECT_TRUE(wellFormed(got.token)) << got.token;
  EXPECT_EQ(message(got.error), error);
}

// What must hold after LoadOrGenerate for one kind of path.
struct PathCase {
  const char* name;
  // With yes the stored content is ignored, so such a row tests the write on its own; with no the
  // path is looked at for reading first.
  Reset reset;
  // Makes the row's files in `at.dir`; may move `at.path`. False: not possible here (skipped).
  std::function<bool(Place& at)> setup;
  // Receives the place as setup left it, including a path that setup moved.
  std::function<void(const Place& at, const LoadedToken& got)> check;
};

// Regular files are read and replaced; anything else after following links is neither read nor
// replaced (the token is kept in memory with the error); a dangling link is written through.
TEST_F(TokenFile, EachKindOfTokenPath) {
  const std::string stored = "ABCD-EFGH-JKMN\n";
  // The message names both ends: at.path is what the caller gave, and target is where the links
  // lead.
  const auto not_regular = [](const Place& at, const std::string& target, const char* kindText) {
    return persistError(at.path, target + " is a " + kindText + ", not a regular file");
  };
  // In the setups, the double negation turns the stream into a bool, which a stream does not
  // become implicitly in a return; a failed write thus skips the row.
  const std::vector<PathCase> cases = {
      {"regular file", Reset::no, [&](Place& at) { return !!(std::ofstream(at.path) << stored); },
       [&](const Place& at, const LoadedToken& got) {
         EXPECT_EQ(got.token, "ABCD-EFGH-JKMN");
         EXPECT_EQ(message(got.error), "(no error)");
         EXPECT_EQ(read_text(at.path), stored);
       }},
      {"missing", Reset::no, [](Place&) { return true; },
       [](const Place& at, const LoadedToken& got) {
         expectNewToken(got, "(no error)");
         EXPECT_EQ(read_text(at.path), got.token + "\n");
         EXPECT_EQ(fs::status(at.path).permissions(),
                   fs::perms::owner_read | fs::perms::owner_write);
       }},
      {"link to a regular file, read", Reset::no,
       [&](Place& at) {
         std::ofstream(at.dir / "real-token") << stored;
         fs::create_symlink("real-token", at.path);
         return true;
       },
       [](const Place&, const LoadedToken& got) { EXPECT_EQ(got.token, "ABCD-EFGH-JKMN"); }},
      {"link to a regular file, rewritten", Reset::yes,
       [&](Place& at) {
         std::ofstream(at.dir / "real-token") << stored;
         fs::create_symlink("real-token", at.path);
         return true;
       },
       [](const Place& at, const LoadedToken& got) {
         expectNewToken(got, "(no error)");
         EXPECT_EQ(kind(at.path), fs::file_type::symlink);
         EXPECT_EQ(read_text(at.dir / "real-token"), got.token + "\n");
         // Both names and nothing else: the rewrite neither replaced the link by a file nor left a
         // temporary.
         EXPECT_EQ(entriesOf(at.dir), (std::vector<std::string>{"claiming-token", "real-token"}));
       }},
      {"dangling link", Reset::no,
       [](Place& at) {
         fs::create_directory(at.dir / "state");
         // The target lies in another directory than the link, so the row shows that the link's
         // text is resolved from the link's own directory.
         fs::create_symlink("state/real-token", at.path);
         return true;
       },
       [](const Place& at, const LoadedToken& got) {
         expectNewToken(got, "(no error)");
         EXPECT_EQ(kind(at.path), fs::file_type::symlink);
         EXPECT_EQ(read_text(at.dir / "state/real-token"), got.token + "\n");
         EXPECT_EQ(fs::status(at.path).permissions(),
                   fs::perms::owner_read | fs::perms::owner_write);
         EXPECT_EQ(entriesOf(at.dir / "state"), std::vector<std::string>{"real-token"});
       }},
      {"dangling link into a missing directory", Reset::no,
       [](Place& at) {
         fs::create_symlink("missing/real-token", at.path);
         return true;
       },
       [](const Place& at, const LoadedToken& got) {
         // The directory is not created for the token, and the error names the link's path rather
         // than the missing target.
         expectNewToken(got,
                        persistError(at.path, "open " + at.path + ": No such file or directory"));
         EXPECT_EQ(kind(at.path), fs::file_type::symlink);
       }},
      {"/dev/null", Reset::no, [](Place& at) { return makeDevice(at.path, 3); },
       [&](const Place& at, const LoadedToken& got) {
         expectNewToken(got, not_regular(at, at.path, "character device"));
         EXPECT_EQ(kind(at.path), fs::file_type::character);
         EXPECT_EQ(entriesOf(at.dir), std::vector<std::string>{"claiming-token"});
       }},
      {"link to /dev/null", Reset::yes,
       [](Place& at) {
         fs::create_symlink("null", at.path);
         // Without the right to make device nodes this is false and the row is skipped, although
         // the link already exists.
         return makeDevice(at.dir / "null", 3);
       },
       [&](const Place& at, const LoadedToken& got) {
         expectNewToken(got, not_regular(at, at.dir / "null", "character device"));
         EXPECT_EQ(kind(at.path), fs::file_type::symlink);
         EXPECT_EQ(kind(at.dir / "null"), fs::file_type::character);
       }},
      {"/dev/zero", Reset::no, [](Place& at) { return makeDevice(at.path, 5); },
       [&](const Place& at, const LoadedToken& got) {
         // Reading this device never comes to an end, so reading on to end of file would not
         // return.
         expectNewToken(got, not_regular(at, at.path, "character device"));
         EXPECT_EQ(kind(at.path), fs::file_type::character);
       }},
      {"FIFO", Reset::no, [](Place& at) { return ::mkfifo(at.path.c_str(), 0600) == 0; },
       [&](const Place& at, const LoadedToken& got) {
         // Opening a FIFO for reading waits for a writer, and there is none here, so a prompt
         // return shows that the path was not opened that way.
         expectNewToken(got, not_regular(at, at.path, "FIFO"));
         EXPECT_EQ(kind(at.path), fs::file_type::fifo);
         EXPECT_EQ(entriesOf(at.dir), std::vector<std::string>{"claiming-token"});
       }},
      {"directory", Reset::no, [](Place& at) { return fs::create_directory(at.path); },
       [&](const Place& at, const LoadedToken& got) {
         expectNewToken(got, not_regular(at, at.path, "directory"));
         EXPECT_EQ(entriesOf(at.dir), std::vector<std::string>{"claiming-token"});
       }},
      {"regular file longer than a token file can be", Reset::no,
       [](Place& at) { return !!(std::ofstream(at.path) << std::string(5000, 'A')); },
       [](const Place& at, const LoadedToken& got) {
         expectNewToken(got,
                        persistError(at.path, at.path + " is a regular file of 5000 bytes, too "
                                                        "large for a token file (at most 4096)"));
         EXPECT_TRUE(read_text(at.path) == std::string(5000, 'A')) << "the file is unchanged";
         EXPECT_EQ(entriesOf(at.dir), std::vector<std::string>{"claiming-token"});
       }},
      {"link to a regular file longer than a token file can be, reset", Reset::yes,
       [](Place& at) {
         fs::create_symlink("data", at.path);
         // One byte over the limit, and all of it line feeds: the content would trim to nothing,
         // yet the size alone protects the file.
         return !!(std::ofstream(at.dir / "data") << std::string(4097, '\n'));
       },
       [](const Place& at, const LoadedToken& got) {
         expectNewToken(got, persistError(at.path, (at.dir / "data").string() +
                                                       " is a regular file of 4097 bytes, too "
                                                       "large for a token file (at most 4096)"));
         EXPECT_TRUE(read_text(at.dir / "data") == std::string(4097, '\n'))
             << "the file is unchanged";
         EXPECT_EQ(kind(at.path), fs::file_type::symlink);
       }},
      {"blank file of the largest size a token file can be", Reset::no,
       [](Place& at) { return !!(std::ofstream(at.path) << std::string(4096, ' ')); },
       [](const Place& at, const LoadedToken& got) {
         // Exactly 4096 bytes is still accepted, so together with the 4097 of the row before this
         // pins the limit. Being blank, the file is replaced.
         expectNewToken(got, "(no error)");
         EXPECT_EQ(read_text(at.path), got.token + "\n");
       }},
      {"read-only directory", Reset::no,
       [](Place& at) {
         // The path moves one level down so that only "ro" is locked. The loop unlocks a directory
         // of that name after each check.
         at.path = (at.dir / "ro" / "claiming-token").string();
         fs::create_directory(at.dir / "ro");
         return makeUnwritable(at.dir / "ro");
       },
       [](const Place& at, const LoadedToken& got) {
         EXPECT_TRUE(wellFormed(got.token)) << got.token;
         // Only the start is compared, because the reason differs: the immutable attribute and
         // missing write permission give different system errors.
         EXPECT_TRUE(
             message(got.error).starts_with(persistError(at.path, "open " + at.path + ": ")))
             << message(got.error);
         EXPECT_TRUE(entriesOf(at.dir / "ro").empty());
       }},
      {"stale temporaries beside it", Reset::yes,
       [&](Place& at) {
         std::ofstream(at.path) << stored;
         // Only the first name has the form of a temporary of this token file. The others have a
         // suffix of three or seven characters, a hyphen in the suffix, another base name, or no
         // leading dot, and must stay.
         for (const char* name :
              {".claiming-token.AbC123", ".claiming-token.Xy9", ".claiming-token.AbC1234",
               ".claiming-token.Ab-123", ".other-token.AbC123", "claiming-token.AbC123"}) {
           std::ofstream(at.dir / name) << "x";
         }
         std::ofstream(at.dir / "victim") << "keep";
         // This link and the directory after it have matching names but are not regular files, so
         // the cleanup must leave them, and the file behind the link too.
         fs::create_symlink("victim", at.dir / ".claiming-token.LNK123");
         fs::create_directory(at.dir / ".claiming-token.DIR123");
         return true;
       },
       [](const Place& at, const LoadedToken& got) {
         expectNewToken(got, "(no error)");
         EXPECT_EQ(read_text(at.path), got.token + "\n");
         EXPECT_EQ(entriesOf(at.dir),
                   (std::vector<std::string>{".claiming-token.Ab-123", ".claiming-token.AbC1234",
                                             ".claiming-token.DIR123", ".claiming-token.LNK123",
                                             ".claiming-token.Xy9", ".other-token.AbC123",
                                             "claiming-token", "claiming-token.AbC123", "victim"}));
         EXPECT_EQ(read_text(at.dir / "victim"), "keep");
       }},
  };
  int row = 0;
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The number goes up for skipped rows as well, so a directory name always belongs to the same
    // row of the table.
    const std::optional<Place> at = rowPlace(dir_, row++, c.name, c.setup);
    if (!at) continue;
    bool blocked = false;
    const LoadedToken got = loadOrGenerateUnblocked(at->path, c.reset, &blocked);
    EXPECT_FALSE(blocked) << "LoadOrGenerate waited on the token path";
    c.check(*at, got);
    // Comes after the check, which needs the directory as the call left it, and before the fixture
    // removes the tree.
    makeWritable(at->dir / "ro");
  }
}

// What discard must leave for one kind of path.
struct DiscardCase {
  const char* name;
  // Makes the row's files in `at.dir`. False: not possible here (skipped).
  std::function<bool(const Place& at)> setup;
  // The error, "" for none.
  std::function<std::string(const Place& at)> error;
  // The directories synced, relative to `at.dir` ("." for itself).
  std::vector<std::string> synced;
  std::function<void(const Place& at)> check;
};

// Only a token file goes: a regular file of a token file's size, through links the file they
// lead to, and the links stay. Anything else is left as it is, and the error says what it is.
TEST_F(TokenFile, DiscardEachKindOfTokenPath) {
  // Discard reports the bare cause, without the "failed to persist" prefix that the other table
  // expects.
  const auto not_regular = [](const std::string& target, const char* kindText) {
    return target + " is a " + kindText + ", not a regular file";
  };
  const auto token = [](const fs::path& path) { return !!(std::ofstream(path) << "ABCD\n"); };
  const std::vector<DiscardCase> cases = {
      {"regular file",
       [&](const Place& at) { return token(at.path); },
       [](const Place&) { return ""; },
       {"."},
       [](const Place& at) { EXPECT_TRUE(entriesOf(at.dir).empty()); }},
      {"missing",
       [](const Place&) { return true; },
       [](const Place&) { return ""; },
       {},
       [](const Place&) {}},
      {"chain of links to a file in another directory",
       [&](const Place& at) {
         fs::create_directory(at.dir / "state");
         // Two hops: claiming-token leads to state/link, and that leads to real-token, which
         // resolves inside "state". The directory to sync is therefore "state", where the file
         // was, and not the one with the first link.
         fs::create_symlink("state/link", at.path);
         fs::create_symlink("real-token", at.dir / "state" / "link");
         return token(at.dir / "state" / "real-token");
       },
       [](const Place&) { return ""; },
       {"state"},
       [](const Place& at) {
         EXPECT_EQ(kind(at.path), fs::file_type::symlink);
         EXPECT_EQ(kind(at.dir / "state" / "link"), fs::file_type::symlink);
         EXPECT_EQ(entriesOf(at.dir / "state"), std::vector<std::string>{"link"});
       }},
      {"dangling link",
       [](const Place& at) {
         // The link leads to nothing, which counts as already removed: no error, no sync, and the
         // link stays.
         fs::create_symlink("real-token", at.path);
         return true;
       },
       [](const Place&) { return ""; },
       {},
       [](const Place& at) { EXPECT_EQ(kind(at.path), fs::file_type::symlink); }},
      {"/dev/null",
       [](const Place& at) { return makeDevice(at.path, 3); },
       [&](const Place& at) { return not_regular(at.path, "character device"); },
       {},
       [](const Place& at) { EXPECT_EQ(kind(at.path), fs::file_type::character); }},
      {"link to /dev/null",
       [](const Place& at) {
         fs::create_symlink("null", at.path);
         return makeDevice(at.dir / "null", 3);
       },
       [&](const Place& at) { return not_regular(at.dir / "null", "character device"); },
       {},
       [](const Place& at) {
         EXPECT_EQ(kind(at.path), fs::file_type::symlink);
         EXPECT_EQ(kind(at.dir / "null"), fs::file_type::character);
       }},
      {"FIFO",
       [](const Place& at) { return ::mkfifo(at.path.c_str(), 0600) == 0; },
       [&](const Place& at) { return not_regular(at.path, "FIFO"); },
       {},
       [](const Place& at) { EXPECT_EQ(kind(at.path), fs::file_type::fifo); }},
      {"directory",
       [](const Place& at) { return fs::create_directory(at.path); },
       [&](const Place& at) { return not_regular(at.path, "directory"); },
       {},
       [](const Place& at) { EXPECT_EQ(kind(at.path), fs::file_type::directory); }},
      {"regular file longer than a token file can be",
       [](const Place& at) { return !!(std::ofstream(at.path) << std::string(4097, 'A')); },
       [](const Place& at) {
         return at.path +
                " is a regular file of 4097 bytes, too large for a token file (at most 4096)";
       },
       {},
       [](const Place& at) {
         EXPECT_TRUE(read_text(at.path) == std::string(4097, 'A')) << "the file is unchanged";
       }},
  };
  int row = 0;
  for (const DiscardCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Place> at = rowPlace(dir_, row++, c.name, c.setup);
    if (!at) continue;
    std::vector<std::string> synced;
    const auto done = discard(at->path, [&](const std::string& dir) {
      // Made relative to the row's directory so that the table can hold fixed names: the directory
      // itself becomes "." and its subdirectory "state".
      synced.push_back(fs::path(dir).lexically_relative(at->dir).string());
    });
    EXPECT_EQ(done ? "" : done.error().message(), c.error(*at));
    // Compares the whole list, so a second call or a call after a failed removal is caught too.
    EXPECT_EQ(synced, c.synced);
    c.check(*at);
  }
}

}  // namespace
}  // namespace vesk::claim
