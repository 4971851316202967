#include "base/journal.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>

#include "base/testing/temp_dir.hpp"
#include "base/writer.hpp"

namespace vesk::base {
namespace {

TEST(JournalDatagram, TextAndBinaryFields) {
  EXPECT_EQ(journal_datagram("vesk-provisioning", JournalPriority::warning, "warning: slow"),
            "MESSAGE=warning: slow\nPRIORITY=4\nSYSLOG_IDENTIFIER=vesk-provisioning\n");
  // A value with a line end goes with its length in front, so it cannot start a new field.
  EXPECT_EQ(journal_datagram("id", JournalPriority::info, "a\nPRIORITY=0", {{"VESK_RESULT", "ok"}}),
            std::string("MESSAGE\n\x0c\0\0\0\0\0\0\0a\nPRIORITY=0\n", 29) +
                "PRIORITY=6\nSYSLOG_IDENTIFIER=id\nVESK_RESULT=ok\n");
}

// A datagram socket in a directory of its own that stands in for journald.
class JournalSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.data(), path_.size());
    ASSERT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  }
  void TearDown() override { ::close(fd_); }

  // The next datagram, or empty text when none is waiting.
  std::string next() const {
    std::array<char, 4096> buffer{};
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    return n > 0 ? std::string(buffer.data(), static_cast<std::size_t>(n)) : std::string();
  }

  testing::TempDir dir_{"vesk-journal"};
  std::string path_ = dir_ / "socket";
  int fd_ = -1;
};

TEST_F(JournalSocket, SendsNothingUntilOpenAndOneDatagramPerEntryAfter) {
  Journal journal;
  journal.send(JournalPriority::info, "before");
  EXPECT_FALSE(journal.open("vesk", dir_ / "missing"));
  ASSERT_TRUE(journal.open("vesk", path_));
  journal.send(JournalPriority::error, "error: gone");
  EXPECT_EQ(next(), "MESSAGE=error: gone\nPRIORITY=3\nSYSLOG_IDENTIFIER=vesk\n");
  EXPECT_EQ(next(), "");
}

TEST_F(JournalSocket, JournalingWriterSendsEachLineThatIsNotBlank) {
  BufferWriter console;
  Journal journal;
  ASSERT_TRUE(journal.open("vesk", path_));
  JournalingWriter writer(console, journal, log_line_priority);
  writer.write("\n+----+\n| hi |\n   \n[10:00:00] warning: late\nerror: no\n");
  EXPECT_EQ(console.text(), "\n+----+\n| hi |\n   \n[10:00:00] warning: late\nerror: no\n");
  for (const std::string_view expected :
       {"MESSAGE=+----+\nPRIORITY=6\n", "MESSAGE=| hi |\nPRIORITY=6\n",
        "MESSAGE=[10:00:00] warning: late\nPRIORITY=4\n", "MESSAGE=error: no\nPRIORITY=3\n"}) {
    EXPECT_EQ(next().substr(0, expected.size()), expected);
  }
  EXPECT_EQ(next(), "");
}

}  // namespace
}  // namespace vesk::base
