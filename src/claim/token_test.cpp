#include "claim/token.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace vesk::claim {
namespace {

namespace fs = std::filesystem;

bool well_formed(const std::string& token) {
  if (token.size() != 14 || token[4] != '-' || token[9] != '-') return false;
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (i == 4 || i == 9) continue;
    if (tokenAlphabet.find(token[i]) == std::string_view::npos) return false;
  }
  return true;
}

// A random source that hands out 0, 1, 2, … 255, 0, 1, … so every byte value occurs equally.
RandomSource counting_source() {
  return [next = std::uint8_t{0}](std::span<std::uint8_t> out) mutable -> base::Status {
    for (auto& b : out) b = next++;
    return {};
  };
}

RandomSource failing_source(const base::Error& err) {
  return [err](std::span<std::uint8_t>) -> base::Status { return std::unexpected(err); };
}

std::string message(const std::optional<base::Error>& err) {
  return err ? err->message() : "(no error)";
}

class TokenFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vesk-token-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "claiming-token").string();
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    fs::remove_all(dir_);
  }

  void write(const std::string& content) const {
    std::ofstream(path_, std::ios::binary) << content;
  }
  std::string read() const {
    const std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::perms perms() const { return fs::status(path_).permissions() & fs::perms::mask; }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
  std::string path_;
  mode_t old_umask_ = 0;
};

TEST(Generate, MapsEachByteModuloTheAlphabetInOrder) {
  auto token = Generate([](std::span<std::uint8_t> out) -> base::Status {
    const std::array<std::uint8_t, 12> bytes{0, 7, 8, 30, 31, 61, 62, 247, 255, 100, 17, 23};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return {};
  });
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, "29AZ-2Z2Z-99KS");
}

TEST(Generate, FirstEightCharactersGetTheNineExtraByteValues) {
  // 64 tokens take 768 bytes: every byte value exactly three times.
  std::map<char, int> counts;
  auto source = counting_source();
  for (int i = 0; i < 64; ++i) {
    auto token = Generate(source);
    ASSERT_TRUE(token);
    for (const char c : *token) counts[c] += c == '-' ? 0 : 1;
  }
  for (std::size_t i = 0; i < tokenAlphabet.size(); ++i) {
    EXPECT_EQ(counts[tokenAlphabet[i]], i < 8 ? 27 : 24) << tokenAlphabet[i];
  }
}

TEST(Generate, SystemTokensAreWellFormedAndDigitsComeNineEighthsAsOften) {
  std::map<char, long> counts;
  constexpr int tokens = 100000;
  for (int i = 0; i < tokens; ++i) {
    auto token = Generate();
    ASSERT_TRUE(token);
    ASSERT_TRUE(well_formed(*token)) << *token;
    for (const char c : *token) ++counts[c];
  }
  double digits = 0, letters = 0;
  for (std::size_t i = 0; i < tokenAlphabet.size(); ++i) {
    (i < 8 ? digits : letters) += static_cast<double>(counts[tokenAlphabet[i]]);
  }
  // 1.2M characters: the ratio's standard deviation is about 0.2%, so ±3% cannot flake.
  const double ratio = (digits / 8) / (letters / 23);
  EXPECT_GT(ratio, 1.125 * 0.97);
  EXPECT_LT(ratio, 1.125 * 1.03);
  for (const char c : std::string_view("01ILOabcxyz")) EXPECT_EQ(counts[c], 0) << c;
}

TEST(Generate, RandomSourceFailure) {
  const base::Error cause("getrandom: Function not implemented");
  auto token = Generate(failing_source(cause));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(),
            "token: CSPRNG unavailable: getrandom: Function not implemented");
  EXPECT_TRUE(base::is(token.error(), cause));
}

TEST_F(TokenFile, NewTokenIsStoredWith0600AndOneLineFeedThenReloaded) {
  auto first = LoadOrGenerate(path_, Reset::no);
  ASSERT_FALSE(first.error) << message(first.error);
  EXPECT_TRUE(well_formed(first.token)) << first.token;
  EXPECT_EQ(read(), first.token + "\n");
  EXPECT_EQ(perms(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(entries(), std::vector<std::string>{"claiming-token"});

  auto again = LoadOrGenerate(path_, Reset::no);
  EXPECT_FALSE(again.error);
  EXPECT_EQ(again.token, first.token);
}

TEST_F(TokenFile, StoredTokenIsTrimmedAndTakenAsWrittenWithoutRewriting) {
  struct Case {
    std::string content, token;
  };
  for (const Case& c : {Case{"  ABCD-EFGH-JKMN\r\n", "ABCD-EFGH-JKMN"}, Case{"hello\n", "hello"},
                        Case{"\tmy token \v", "my token"}}) {
    write(c.content);
    // A source that fails shows that no new token is made.
    auto got = LoadOrGenerate(path_, Reset::no, failing_source(base::Error("unused")));
    EXPECT_FALSE(got.error);
    EXPECT_EQ(got.token, c.token);
    EXPECT_EQ(read(), c.content);
  }
}

TEST_F(TokenFile, BlankFileIsReplacedByANewToken) {
  write("  \n\n \r\n");
  auto got = LoadOrGenerate(path_, Reset::no);
  ASSERT_FALSE(got.error);
  EXPECT_TRUE(well_formed(got.token));
  EXPECT_EQ(read(), got.token + "\n");
}

TEST_F(TokenFile, ResetReplacesAValidTokenAndKeepsThePermissions) {
  write("2222-2222-2222\n");
  ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
  auto got = LoadOrGenerate(path_, Reset::yes);
  ASSERT_FALSE(got.error);
  EXPECT_TRUE(well_formed(got.token));
  EXPECT_NE(got.token, "2222-2222-2222");
  EXPECT_EQ(read(), got.token + "\n");
  EXPECT_EQ(perms(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(entries(), std::vector<std::string>{"claiming-token"});
}

TEST_F(TokenFile, RewriteKeepsTheOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  write("2222-2222-2222\n");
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
  fs::create_symlink("real-token", path_);
  ASSERT_TRUE(persist(path_, "NEW1-NEW2-NEW3"));
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(read(), "NEW1-NEW2-NEW3\n");
}

TEST_F(TokenFile, MissingDirectoryStillGivesATokenWithThePersistError) {
  const std::string path = (dir_ / "missing" / "claiming-token").string();
  auto got = LoadOrGenerate(path, Reset::no);
  EXPECT_TRUE(well_formed(got.token)) << got.token;
  ASSERT_TRUE(got.error);
  EXPECT_EQ(message(got.error), "token: failed to persist to " + path + ": open " + path +
                                    ": No such file or directory");
}

TEST_F(TokenFile, FailedWriteLeavesNoTemporaryFile) {
  // A directory where the file should be: readable as nothing, replaceable by nothing.
  fs::create_directory(path_);
  auto got = LoadOrGenerate(path_, Reset::no);
  EXPECT_TRUE(well_formed(got.token));
  ASSERT_TRUE(got.error);
  EXPECT_EQ(message(got.error),
            "token: failed to persist to " + path_ + ": rename " + path_ + ": Is a directory");
  EXPECT_EQ(entries(), std::vector<std::string>{"claiming-token"});
}

TEST_F(TokenFile, RandomSourceFailureWritesNothing) {
  const base::Error cause("getrandom: Function not implemented");
  auto got = LoadOrGenerate(path_, Reset::yes, failing_source(cause));
  EXPECT_EQ(got.token, "");
  ASSERT_TRUE(got.error);
  EXPECT_EQ(message(got.error), "token: CSPRNG unavailable: getrandom: Function not implemented");
  EXPECT_TRUE(entries().empty());
}

}  // namespace
}  // namespace vesk::claim
