#include "base/writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.hpp"
#include "base/testing/log_capture.hpp"

namespace vesk::base {
namespace {

constexpr int kThreads = 8;

// Line `seq` of writer `id`: "<id> <seq> " and a run of one letter whose length varies.
std::string test_line(int id, int seq, std::size_t base_length) {
  const std::string head = std::to_string(id) + " " + std::to_string(seq) + " ";
  return head +
         std::string(base_length + static_cast<std::size_t>(seq * 37 % 1000),
                     static_cast<char>('a' + id)) +
         "\n";
}

// Starts kThreads threads, each writing `per_thread` lines through one shared writer.
void write_concurrently(Writer& w, int per_thread, std::size_t base_length) {
  std::vector<std::jthread> threads;
  threads.reserve(kThreads);
  for (int id = 0; id < kThreads; ++id) {
    threads.emplace_back([&w, id, per_thread, base_length] {
      for (int seq = 0; seq < per_thread; ++seq) w.write(test_line(id, seq, base_length));
    });
  }
}

TEST(FdWriter, ConcurrentLongLinesArriveWholeThroughAPipe) {
  // Lines longer than the pipe's atomic-write size (PIPE_BUF, 4096) and than the pipe buffer
  // would interleave if two writers were in write(2) at the same time.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  constexpr int kPerThread = 40;
  std::string received;
  std::jthread reader([&] {
    char buf[65536];
    ssize_t n = 0;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
  });
  {
    FdWriter w(fds[1]);
    write_concurrently(w, kPerThread, 70000);
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  std::map<int, int> next_seq;
  std::size_t start = 0;
  int lines = 0;
  while (start < received.size()) {
    const std::size_t end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = received.substr(start, end - start + 1);
    const int id = std::stoi(line);
    const int seq = std::stoi(line.substr(line.find(' ') + 1));
    ASSERT_EQ(line, test_line(id, seq, 70000)) << "line " << lines << " is mixed";
    EXPECT_EQ(seq, next_seq[id]++) << "lines of one writer out of order";
    start = end + 1;
    ++lines;
  }
  EXPECT_EQ(lines, kThreads * kPerThread);
}

TEST(FdWriter, EachCallIsOneWrite) {
  // A sequenced-packet socket keeps the boundary of every write(2): one packet per call.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
  constexpr int kPerThread = 20;
  std::vector<std::string> packets;
  std::jthread reader([&] {
    char buf[8192];
    ssize_t n = 0;
    while ((n = ::recv(fds[0], buf, sizeof buf, 0)) > 0) packets.emplace_back(buf, n);
  });
  {
    FdWriter w(fds[1]);
    write_concurrently(w, kPerThread, 100);
  }
  ::shutdown(fds[1], SHUT_WR);
  reader.join();
  ::close(fds[0]);
  ::close(fds[1]);

  ASSERT_EQ(packets.size(), static_cast<std::size_t>(kThreads * kPerThread));
  for (const std::string& p : packets) {
    const int id = std::stoi(p);
    const int seq = std::stoi(p.substr(p.find(' ') + 1));
    EXPECT_EQ(p, test_line(id, seq, 100));
  }
}

TEST(FdWriter, LosesTextWhenTheDescriptorFails) {
  FdWriter closed(-1);
  closed.write("lost\n");  // must neither crash nor block

  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  FdWriter read_only(fd);
  read_only.write("lost\n");
  ::close(fd);
}

// What a getty does to the console when it takes it over: every descriptor opened before then
// answers EIO from now on. The writer opens the terminal again and the line still arrives.
TEST(FdWriter, WritesAgainThroughATerminalThatWasHungUp) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread opens terminals meanwhile
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  FdWriter writer(terminal);
  if (::ioctl(terminal, TIOCVHANGUP) != 0) {
    ::close(terminal);
    ::close(master);
    GTEST_SKIP() << "hanging up a terminal needs CAP_SYS_ADMIN";
  }
  ASSERT_EQ(::write(terminal, "x", 1), -1);
  ASSERT_EQ(errno, EIO);

  writer.write("after the hang-up\n");
  pollfd ready{.fd = master, .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&ready, 1, 5000), 1) << "nothing reached the terminal";
  std::string seen(64, '\0');
  const ssize_t n = ::read(master, seen.data(), seen.size());
  ASSERT_GT(n, 0);
  seen.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(seen, "after the hang-up\r\n");  // the terminal's own output processing adds the \r
  ::close(terminal);
  ::close(master);
}

TEST(FdWriter, OpensNothingAgainForWhatIsNoTerminal) {
  std::array<int, 2> fds{};
  ASSERT_EQ(::pipe2(fds.data(), O_CLOEXEC), 0);
  EXPECT_FALSE(reopen_terminal(fds[1]));
  EXPECT_FALSE(reopen_terminal(-1));
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(BufferWriter, SplitsLines) {
  BufferWriter w;
  w.write("one\n");
  w.write("two\n\nfour");
  EXPECT_EQ(w.text(), "one\ntwo\n\nfour");
  EXPECT_EQ(w.lines(), (std::vector<std::string>{"one", "two", "", "four"}));
  w.clear();
  EXPECT_TRUE(w.lines().empty());
}

TEST(Logger, WritesOneLineEachAndAddsOnlyMissingLineEnds) {
  const testing::LogCapture log;
  log_line("warning: no line end");
  log_line("error: has one\n");
  log_line("");
  EXPECT_EQ(log.text(), "warning: no line end\nerror: has one\n\n");
}

TEST(Logger, ShowsControlsFromOutsideTextAndStaysOneLine) {
  const testing::LogCapture log;
  log_line(
      "error: submit registration data: snapd: \x1b]0;owned\x07"
      "bad\r\n(status 400)");
  log_line("warning: two\nlines\n");
  log_line("[09:05:07] caf\u00e9\tok \\ \u009b");
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                R"(error: submit registration data: snapd: \x1b]0;owned\abad\r\n(status 400))",
                R"(warning: two\nlines)",
                "[09:05:07] caf\u00e9\tok \\ \\u009b",
            }));
}

}  // namespace
}  // namespace vesk::base
