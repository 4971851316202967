#include "base/journal.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/logger.hpp"
#include "base/testing/buffer_writer.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/writer.hpp"

namespace vesk::base {
namespace {

using namespace std::chrono_literals;

TEST(JournalDatagram, TextAndBinaryFields) {
  EXPECT_EQ(journal_datagram("vesk-provisioning", JournalPriority::warning, "warning: slow"),
            "MESSAGE=warning: slow\nPRIORITY=4\nSYSLOG_IDENTIFIER=vesk-provisioning\n");
  // A value with a line end goes with its length in front, so it cannot start a new field.
  EXPECT_EQ(journal_datagram("id", JournalPriority::info, "a\nPRIORITY=0", {{"VESK_RESULT", "ok"}}),
            std::string("MESSAGE\n\x0c\0\0\0\0\0\0\0a\nPRIORITY=0\n", 29) +
                "PRIORITY=6\nSYSLOG_IDENTIFIER=id\nVESK_RESULT=ok\n");
}

TEST(JournalDatagram, MessageCutToFitWithAMark) {
  const std::string mark = "\u2026 [cut: 30 bytes in all]";
  const std::string thirty(30, 'x');
  // Fits: unchanged, up to the last byte.
  EXPECT_EQ(journal_message_within(thirty, 70, 100), thirty);
  // One byte over: cut so that the message, the mark and the other fields take the limit.
  const std::string cut = journal_message_within(thirty, 71, 100);
  EXPECT_EQ(cut, std::string(29 - mark.size(), 'x') + mark);
  EXPECT_EQ(cut.size() + 71, 100U);
  // Whole characters only: the two-byte one across the cut is left out.
  std::string accents;
  for (int i = 0; i < 30; ++i) accents += "\u00e9";
  const std::string accents_mark = "\u2026 [cut: 60 bytes in all]";
  EXPECT_EQ(journal_message_within(accents, 0, 5 + accents_mark.size()),
            "\u00e9\u00e9" + accents_mark);
  // No room at all: the mark alone.
  EXPECT_EQ(journal_message_within(thirty, 100, 50), mark);
}

// A datagram socket in a directory of its own that stands in for journald.
class JournalSocket : public ::testing::Test {
 protected:
  void SetUp() override { bind_socket(); }
  void TearDown() override { ::close(fd_); }

  void bind_socket() {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.data(), path_.size());
    ASSERT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  }

  // journald going away: its socket closed and removed.
  void stop_journal() {
    ::close(fd_);
    fd_ = -1;
    ASSERT_EQ(::unlink(path_.c_str()), 0);
  }

  // The next datagram, waiting up to `wait` for one; empty text when none came.
  std::string next(std::chrono::milliseconds wait = 0ms) const {
    pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) != 1) return {};
    std::string buffer(std::size_t{256} * 1024, '\0');
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buffer;
  }

  // Every datagram waiting now.
  std::vector<std::string> drain() const {
    std::vector<std::string> all;
    for (std::string d = next(); !d.empty(); d = next()) all.push_back(d);
    return all;
  }

  testing::TempDir dir_{"vesk-journal"};
  std::string path_ = dir_ / "socket";
  int fd_ = -1;
};

// The entry journaled for a plain message.
std::string entry(std::string_view message, JournalPriority priority = JournalPriority::info) {
  return journal_datagram("vesk", priority, message);
}

std::string not_sent(int count) {
  return entry("warning: " + std::to_string(count) +
                   " entries could not be sent to the journal (it was busy or gone)",
               JournalPriority::warning);
}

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
  testing::BufferWriter console;
  Journal journal;
  ASSERT_TRUE(journal.open("vesk", path_));
  JournalingWriter writer(console, journal);
  writer.write("\n+----+\n| hi |\n   \n");
  writer.write("[10:00:00] warning: late\n", JournalPriority::warning);
  writer.write("error: no\n", JournalPriority::error);
  EXPECT_EQ(console.text(), "\n+----+\n| hi |\n   \n[10:00:00] warning: late\nerror: no\n");
  for (const std::string_view expected :
       {"MESSAGE=+----+\nPRIORITY=6\n", "MESSAGE=| hi |\nPRIORITY=6\n",
        "MESSAGE=[10:00:00] warning: late\nPRIORITY=4\n", "MESSAGE=error: no\nPRIORITY=3\n"}) {
    EXPECT_EQ(next().substr(0, expected.size()), expected);
  }
  EXPECT_EQ(next(), "");
}

// The priority goes with the line from where it is written: a line's text does not make it a
// warning or an error.
TEST_F(JournalSocket, LogLinesReachTheJournalAtThePriorityTheyWereWrittenWith) {
  testing::BufferWriter console;
  Journal journal;
  ASSERT_TRUE(journal.open("vesk", path_));
  JournalingWriter writer(console, journal);
  Writer* const previous = set_log_writer(&writer);
  log_line("[10:00:00] error: only quoted");
  log_warning("late");
  log_line("[10:00:01] warning: stamped", JournalPriority::warning);
  log_line("two\nlines", JournalPriority::error);
  set_log_writer(previous);
  EXPECT_EQ(console.text(),
            "[10:00:00] error: only quoted\nwarning: late\n[10:00:01] warning: stamped\n"
            "two\\nlines\n");
  for (const std::string_view expected :
       {"MESSAGE=[10:00:00] error: only quoted\nPRIORITY=6\n",
        "MESSAGE=warning: late\nPRIORITY=4\n", "MESSAGE=[10:00:01] warning: stamped\nPRIORITY=4\n",
        "MESSAGE=two\\nlines\nPRIORITY=3\n"}) {
    EXPECT_EQ(next().substr(0, expected.size()), expected);
  }
  EXPECT_EQ(next(), "");
}

TEST_F(JournalSocket, AnEntryTooLongForOneDatagramArrivesCutWithItsMark) {
  Journal journal;
  ASSERT_TRUE(journal.open("vesk", path_));
  // A fatal line quoting a 1 MiB error message of two-byte characters.
  std::string message = "error: submit: ";
  while (message.size() + 2 <= std::size_t{1024} * 1024) message += "\u00e9";
  message += '.';
  ASSERT_EQ(message.size(), 1024U * 1024U);
  journal.send(JournalPriority::error, message);
  journal.send(JournalPriority::info, "next");

  const std::string cut = next();
  const std::string tail =
      "\u2026 [cut: 1048576 bytes in all]\nPRIORITY=3\nSYSLOG_IDENTIFIER=vesk\n";
  EXPECT_LE(cut.size(), 48U * 1024U);
  EXPECT_GT(cut.size(), 47U * 1024U);
  ASSERT_TRUE(cut.starts_with("MESSAGE=error: submit: \u00e9"));
  ASSERT_TRUE(cut.ends_with(tail)) << cut.substr(cut.size() - 200);
  const std::string kept = cut.substr(8, cut.size() - 8 - tail.size());
  EXPECT_TRUE(message.starts_with(kept));
  EXPECT_EQ((kept.size() - 15) % 2, 0U) << "cut through a character";
  EXPECT_EQ(next(), entry("next"));
}

TEST_F(JournalSocket, LaterEntriesReachAJournalThatWasRestarted) {
  Journal journal;
  ASSERT_TRUE(journal.open("vesk", path_));
  journal.send(JournalPriority::info, "one");
  EXPECT_EQ(next(), entry("one"));

  // Restarted between two entries: the next one goes to the new socket, nothing is missing.
  stop_journal();
  bind_socket();
  journal.send(JournalPriority::info, "two");
  EXPECT_EQ(next(), entry("two"));

  // Gone, and back at once: the journal is looked for at most once a second, so both entries
  // are dropped ...
  stop_journal();
  journal.send(JournalPriority::info, "three");
  bind_socket();
  journal.send(JournalPriority::info, "four");
  EXPECT_EQ(next(), "");
  // ... and a second later the next one arrives after a word on what is missing.
  std::this_thread::sleep_for(1100ms);
  journal.send(JournalPriority::info, "five");
  EXPECT_EQ(drain(), (std::vector<std::string>{not_sent(2), entry("five")}));
}

TEST_F(JournalSocket, AJournalThatStopsReadingNeverHoldsTheSenderUp) {
  Journal journal;
  ASSERT_TRUE(journal.open("vesk", path_));
  // Nobody reads: the socket's queue fills after a few entries; the rest are dropped at once
  // (the first one that finds the queue full waits 50 ms for room).
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 2000; ++i) journal.send(JournalPriority::info, "line " + std::to_string(i));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "hang guard, not a timing figure";

  // Reading again: what was queued, then a word on what is missing before the next entry.
  const std::vector<std::string> queued = drain();
  ASSERT_FALSE(queued.empty());
  ASSERT_LT(queued.size(), 2000U);
  for (std::size_t i = 0; i < queued.size(); ++i) {
    EXPECT_EQ(queued[i], entry("line " + std::to_string(i)));
  }
  journal.send(JournalPriority::info, "after");
  EXPECT_EQ(drain(), (std::vector<std::string>{not_sent(static_cast<int>(2000 - queued.size())),
                                               entry("after")}));
}

TEST_F(JournalSocket, AReaderThatKeepsReadingGetsEveryEntryFromEveryThread) {
  Journal journal;
  // Enough time for the reader to be scheduled, however busy the machine is.
  ASSERT_TRUE(journal.open("vesk", path_, {.busy_wait = 10s}));
  constexpr int kThreads = 4;
  constexpr int kEach = 100;
  std::atomic<bool> sending{true};
  std::vector<std::string> received;
  std::thread reader([&] {
    for (;;) {
      // Once the senders are done, all they sent is in the socket's queue.
      const bool done = !sending.load();
      std::string d = next(10ms);
      if (!d.empty()) {
        received.push_back(std::move(d));
      } else if (done) {
        return;
      }
    }
  });
  {
    std::vector<std::jthread> senders;
    senders.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      senders.emplace_back([&journal, t] {
        for (int i = 0; i < kEach; ++i) {
          journal.send(JournalPriority::info, std::to_string(t) + " " + std::to_string(i));
        }
      });
    }
  }
  sending.store(false);
  reader.join();

  // A burst far larger than the socket's queue, yet nothing dropped, and each thread's
  // entries in order.
  ASSERT_EQ(received.size(), std::size_t{kThreads} * kEach);
  std::map<int, int> next_of;
  for (const std::string& d : received) {
    const std::string message = d.substr(8, d.find('\n') - 8);
    const int t = std::stoi(message);
    EXPECT_EQ(message, std::to_string(t) + " " + std::to_string(next_of[t]++));
  }
}

}  // namespace
}  // namespace vesk::base
