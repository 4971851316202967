#include "base/fd_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/testing/eventually.hpp"
#include "base/unique_fd.hpp"

namespace vesk::base {
namespace {

using namespace std::chrono_literals;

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

// Opens a pseudo-terminal: its master side and the terminal itself.
void open_pseudo_terminal(int& master, int& terminal) {
  master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread opens terminals meanwhile
  terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
}

// What a getty does to the console when it takes it over: every descriptor opened before then
// answers EIO from now on. The writer opens the terminal again and the line still arrives.
TEST(FdWriter, WritesAgainThroughATerminalThatWasHungUp) {
  int master = -1;
  int terminal = -1;
  ASSERT_NO_FATAL_FAILURE(open_pseudo_terminal(master, terminal));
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

// Reads what `fd` holds until `done` says the text read so far is complete (or 10 s pass).
std::string read_until(int fd, const std::function<bool(const std::string&)>& done) {
  std::string seen;
  char buf[65536];
  EXPECT_TRUE(testing::eventually([&] {
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    while (::poll(&ready, 1, 0) == 1) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    return done(seen);
  })) << "read so far: "
      << seen.size() << " bytes";
  return seen;
}

std::string numbered(int n) {
  return "line " + std::to_string(n) + " " + std::string(80, '.') + "\n";
}

// Checks that `seen` is lines 0, 1, … in order, each whole, then (when `dropped` is not zero)
// the note that `dropped` lines were not shown; returns how many numbered lines came.
int check_prefix_then_note(const std::string& seen, int dropped) {
  int n = 0;
  std::size_t at = 0;
  while (seen.compare(at, numbered(n).size(), numbered(n)) == 0) at += numbered(n++).size();
  const std::string note =
      dropped == 0 ? "" : "[output stalled: " + std::to_string(dropped) + " lines not shown]\n";
  EXPECT_EQ(seen.substr(at), note) << "after line " << n;
  return n;
}

// A pipe's two ends, closed when it goes: declared before its writer, it outlives the writer.
struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

// A pipe that holds 4096 bytes and that nobody reads yet.
void open_small_pipe(Pipe& pipe) {
  std::array<int, 2> fds{};
  ASSERT_EQ(::pipe2(fds.data(), O_CLOEXEC), 0);
  pipe.read_end.reset(fds[0]);
  pipe.write_end.reset(fds[1]);
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
}

// Runs `write` on a thread of its own and checks that it ends although nobody takes what it
// writes: `held_up_by` names the stream that must not hold the writer up. The limit only guards
// against a hang: a sanitizer build on two busy cores takes some 20 s for a hundred thousand
// writes to a stalled stream.
void check_not_held_up(const std::function<void()>& write, std::string_view held_up_by) {
  std::atomic<bool> written = false;
  const std::jthread writer([&] {
    write();
    written = true;
  });
  ASSERT_TRUE(testing::eventually([&] { return written.load(); }, std::chrono::seconds(90)))
      << "a writer is held up by " << held_up_by;
}

TEST(FdWriter, AStalledPipeHoldsUpNoWriterAndLosesOnlyWhatDidNotFit) {
  Pipe pipe;
  ASSERT_NO_FATAL_FAILURE(open_small_pipe(pipe));
  FdWriter w(pipe.write_end.get(), {.queue_bytes = 8192, .stall_limit = 200ms});

  // Nobody reads: the pipe and the queue fill, and once the stream has taken nothing for the
  // stall limit the writes return at once, their lines dropped and counted.
  constexpr int kLines = 2000;
  ASSERT_NO_FATAL_FAILURE(check_not_held_up(
      [&] {
        for (int n = 0; n < kLines; ++n) w.write(numbered(n));
      },
      "a pipe that does not drain"));
  EXPECT_FALSE(w.drain(std::chrono::steady_clock::now() + 10s)) << "drain waits for a stall";
  EXPECT_EQ(::fcntl(pipe.write_end.get(), F_GETFL) & O_NONBLOCK, 0)
      << "the shared description changed";

  // Once read, the stream gives what fitted, in order and whole, then says what it dropped.
  const std::string seen = read_until(pipe.read_end.get(), [](const std::string& s) {
    return s.find("not shown]\n") != std::string::npos;
  });
  const std::size_t note = seen.rfind("[output stalled: ");
  ASSERT_NE(note, std::string::npos);
  const int dropped = std::stoi(seen.substr(note + 17));
  const int shown = check_prefix_then_note(seen, dropped);
  EXPECT_EQ(shown + dropped, kLines);
  EXPECT_GT(dropped, 0);

  w.write("after\n");
  EXPECT_EQ(read_until(pipe.read_end.get(), [](const std::string& s) { return !s.empty(); }),
            "after\n");
  EXPECT_TRUE(w.drain(std::chrono::steady_clock::now() + 10s));
}

TEST(FdWriter, ASlowReaderLosesNothing) {
  Pipe pipe;
  ASSERT_NO_FATAL_FAILURE(open_small_pipe(pipe));
  constexpr int kLines = 400;
  std::string seen;
  std::jthread reader([&] {
    char buf[1024];
    ssize_t n = 0;
    while ((n = ::read(pipe.read_end.get(), buf, sizeof buf)) > 0) {
      seen.append(buf, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(2ms);
    }
  });
  {
    FdWriter w(pipe.write_end.get(), {.queue_bytes = 2048, .stall_limit = 5s});
    for (int n = 0; n < kLines; ++n) w.write(numbered(n));
  }
  pipe.write_end.reset();
  reader.join();
  EXPECT_EQ(check_prefix_then_note(seen, 0), kLines);
}

// Ctrl-S, Scroll Lock or a serial line's flow control: the terminal takes no output until it
// is resumed; then the lines come in order, and the note of what did not fit.
TEST(FdWriter, ASuspendedTerminalHoldsUpNoWriter) {
  int master = -1;
  int terminal = -1;
  ASSERT_NO_FATAL_FAILURE(open_pseudo_terminal(master, terminal));
  termios raw{};
  ASSERT_EQ(::tcgetattr(terminal, &raw), 0);
  ::cfmakeraw(&raw);  // no \r added: the lines come back as written
  ASSERT_EQ(::tcsetattr(terminal, TCSANOW, &raw), 0);
  ASSERT_EQ(::tcflow(terminal, TCOOFF), 0);  // NOLINT(concurrency-mt-unsafe): one thread

  constexpr int kLines = 3000;
  {
    FdWriter w(terminal, {.queue_bytes = 8192, .stall_limit = 200ms});
    ASSERT_NO_FATAL_FAILURE(check_not_held_up(
        [&] {
          for (int n = 0; n < kLines; ++n) w.write(numbered(n));
        },
        "a suspended terminal"));
    ASSERT_EQ(::tcflow(terminal, TCOON), 0);  // NOLINT(concurrency-mt-unsafe): one thread
    const std::string seen = read_until(
        master, [](const std::string& s) { return s.find("not shown]\n") != std::string::npos; });
    const std::size_t note = seen.rfind("[output stalled: ");
    ASSERT_NE(note, std::string::npos);
    const int dropped = std::stoi(seen.substr(note + 17));
    EXPECT_EQ(check_prefix_then_note(seen, dropped) + dropped, kLines);
  }
  ::close(terminal);
  ::close(master);
}

// The sum of the counts in the notes of `seen`.
int noted(const std::string& seen) {
  int sum = 0;
  for (std::size_t at = 0; (at = seen.find("[output stalled: ", at)) != std::string::npos; ++at) {
    sum += std::stoi(seen.substr(at + 17));
  }
  return sum;
}

// The lines of `seen` that start with `prefix`, each once, in the order they first came.
std::vector<std::string> distinct_lines(const std::string& seen, std::string_view prefix) {
  std::vector<std::string> found;
  for (std::size_t at = 0; at < seen.size();) {
    const std::size_t end = seen.find('\n', at);
    const std::string line = seen.substr(at, end - at);
    if (line.starts_with(prefix) && std::find(found.begin(), found.end(), line) == found.end()) {
      found.push_back(line);
    }
    at = end == std::string::npos ? seen.size() : end + 1;
  }
  return found;
}

// A console that stalls while the program narrates, shows a code to type in, says what it is
// doing and ends with a result: once it drains, the result is there, and the last note is
// followed by the code and the latest state; what is left out is narration and older states.
TEST(FdWriter, KeptTextOutlastsAStallAndTheLatestHeadingAndStateFollowTheLastNote) {
  Pipe pipe;
  ASSERT_NO_FATAL_FAILURE(open_small_pipe(pipe));
  FdWriter w(pipe.write_end.get(), {.queue_bytes = 8192, .stall_limit = 200ms});
  constexpr int kLines = 2000;
  constexpr int kStateEvery = 100;
  ASSERT_NO_FATAL_FAILURE(check_not_held_up(
      [&] {
        w.write("code ABCD\n", Keep::heading);
        for (int n = 0; n < kLines; ++n) {
          w.write(numbered(n));
          if (n % kStateEvery == 0) w.write("state " + std::to_string(n) + "\n", Keep::state);
        }
        w.write("result\n", Keep::yes);
      },
      "a pipe that does not drain"));

  const std::string seen =
      read_until(pipe.read_end.get(), [](const std::string& s) { return s.ends_with("result\n"); });
  const std::size_t note = seen.rfind("[output stalled: ");
  ASSERT_NE(note, std::string::npos);
  EXPECT_EQ(seen.substr(seen.find('\n', note) + 1), "code ABCD\nstate 1900\nresult\n");
  // Each narration line and each state came or was counted; only a few states waited.
  const auto states = distinct_lines(seen, "state ");
  EXPECT_EQ(distinct_lines(seen, "line ").size() + states.size() + noted(seen),
            kLines + kLines / kStateEvery);
  EXPECT_LT(states.size(), 10U);
  EXPECT_TRUE(w.drain(std::chrono::steady_clock::now() + 10s));
}

// Kept text waits beyond the queue, but in a bounded reserve: what finds no room there either is
// counted, and however many states are written, only the latest waits.
TEST(FdWriter, KeptTextWaitsInABoundedReserve) {
  Pipe pipe;
  ASSERT_NO_FATAL_FAILURE(open_small_pipe(pipe));
  constexpr std::size_t kQueue = 8192;
  constexpr std::size_t kKept = 4096;
  FdWriter w(pipe.write_end.get(),
             {.queue_bytes = kQueue, .stall_limit = 200ms, .kept_bytes = kKept});
  constexpr int kLines = 2000;
  ASSERT_NO_FATAL_FAILURE(check_not_held_up(
      [&] {
        for (int n = 0; n < kLines; ++n) w.write(numbered(n), Keep::yes);
        for (int n = 0; n < 100000; ++n) w.write("state " + std::to_string(n) + "\n", Keep::state);
      },
      "a pipe that does not drain"));

  const std::string seen = read_until(
      pipe.read_end.get(), [](const std::string& s) { return s.ends_with("state 99999\n"); });
  EXPECT_LT(seen.size(), 4096 + kQueue + kKept + 1024) << "more waited than the limits allow";
  EXPECT_EQ(
      distinct_lines(seen, "line ").size() + distinct_lines(seen, "state ").size() + noted(seen),
      kLines + 100000);
  EXPECT_GT(distinct_lines(seen, "line ").size() * numbered(0).size(), 4096 + kQueue)
      << "kept lines wait beyond the queue";
}

// The end of the process waits for kept text on a stalled stream, for a while: it comes once the
// stream drains within that time, and the wait ends when it does not.
TEST(FdWriter, DrainWaitsForKeptTextOnAStalledStreamUpToItsLimit) {
  Pipe pipe;
  ASSERT_NO_FATAL_FAILURE(open_small_pipe(pipe));
  FdWriter w(pipe.write_end.get(), {.queue_bytes = 8192, .stall_limit = 100ms, .kept_wait = 1s});
  for (int n = 0; n < 500; ++n) w.write(numbered(n));
  w.write("result\n", Keep::yes);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(w.drain(start + 60s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s) << "gave up on kept text at the stall";

  std::jthread reader([&] {
    std::this_thread::sleep_for(300ms);
    (void)read_until(pipe.read_end.get(),
                     [](const std::string& s) { return s.ends_with("result\n"); });
  });
  EXPECT_TRUE(w.drain(std::chrono::steady_clock::now() + 60s));
  reader.join();
}

}  // namespace
}  // namespace vesk::base
