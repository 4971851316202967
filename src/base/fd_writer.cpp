// FdWriter: lines that a descriptor cannot take at once wait in a bounded queue, and one thread
// of the process (the pump) puts them out as the descriptors drain.

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/quiet_thread.hpp"
#include "base/writer.hpp"

namespace vesk::base {

namespace {

// How text reaches the descriptor.
enum class Route : std::uint8_t {
  direct,       // blocking writes: regular files and devices, which do not stall
  nonblocking,  // write(2) on a non-blocking description, the rest queued
  socket,       // send(2) without waiting, the rest queued
};

struct Waiting {
  std::string text;
  std::size_t lines_dropped_before = 0;  // dropped while this text waited for room
};

std::size_t count_lines(std::string_view text) {
  const auto n = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  return std::max<std::size_t>(n, 1);
}

std::string dropped_note(std::size_t lines) {
  return "[output stalled: " + std::to_string(lines) + (lines == 1 ? " line" : " lines") +
         " not shown]\n";
}

// Writes all of `text` to the blocking descriptor `fd`, or loses it on error.
void write_whole(int fd, std::string_view text) {
  bool reopened = false;
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A getty that takes over the console hangs it up, and every descriptor opened before
    // then answers EIO for good; the terminal itself works again once opened anew.
    if (n < 0 && errno == EIO && !reopened && reopen_terminal(fd)) {
      reopened = true;
      continue;
    }
    if (n <= 0) return;  // the rest of the line is lost
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

struct FdWriter::Stream {
  Stream(int fd, FdWriterOptions options) : fd(fd), options(options) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() {
    if (own_out) ::close(out);
  }

  const int fd;
  const FdWriterOptions options;

  std::mutex mu;
  std::condition_variable changed;  // room in the queue, progress, or the writer gone
  bool prepared = false;
  Route route = Route::direct;
  int out = -1;  // where text goes; fixed once prepared
  bool own_out = false;
  bool detached = false;  // the FdWriter is gone: nothing more is put out
  std::deque<Waiting> queue;
  std::size_t queued_bytes = 0;
  std::size_t lines_dropped = 0;  // not yet attached to waiting text or a note
  SteadyTime last_progress;

  // Chooses the route on first use, when the descriptor is what it will stay.
  void prepare() {
    if (prepared) return;
    prepared = true;
    out = fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    if (S_ISSOCK(st.st_mode)) {
      route = Route::socket;
      return;
    }
    if (!S_ISFIFO(st.st_mode) && ::isatty(fd) == 0) return;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) != 0) {
      route = Route::nonblocking;
      return;
    }
    // A description of our own: making the shared one non-blocking would surprise every
    // other process that writes through it (the shell that started us, for one).
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const int own = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (own < 0) return;
    out = own;
    own_out = true;
    route = Route::nonblocking;
  }

  // One attempt to put out the start of `text`: the bytes taken, 0 when the descriptor takes
  // nothing now, -1 when it failed (the text is lost).
  ssize_t put(std::string_view text) const {
    bool reopened = false;
    for (;;) {
      const ssize_t n = route == Route::socket
                            ? ::send(out, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                            : ::write(out, text.data(), text.size());
      if (n > 0) return n;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
      if (n < 0 && errno == EIO && !reopened && reopen_terminal(out)) {
        reopened = true;
        continue;
      }
      return -1;
    }
  }

  bool stalled(SteadyTime now) const {
    return !queue.empty() && now - last_progress >= options.stall_limit;
  }

  void enqueue(std::string_view text, std::size_t dropped_before) {
    if (queue.empty()) last_progress = std::chrono::steady_clock::now();
    queue.push_back(Waiting{std::string(text), dropped_before});
    queued_bytes += text.size();
  }

  // Waits until nothing waits, the stream has stalled, or `until` passes; true when nothing
  // waits.
  bool drain(SteadyTime until) {
    std::unique_lock lock(mu);
    for (;;) {
      if (queue.empty() || detached) return true;
      const SteadyTime now = std::chrono::steady_clock::now();
      if (now >= until || stalled(now)) return false;
      changed.wait_until(lock, std::min(until, last_progress + options.stall_limit));
    }
  }

  // Puts out what waits until the descriptor takes no more or nothing waits any more; false
  // when it took nothing at all.
  bool pump() {
    const std::lock_guard lock(mu);
    if (detached) return true;
    bool moved = false;
    for (;;) {
      if (queue.empty()) {
        if (lines_dropped == 0) return true;
        // The stream drains again: say how much of it was lost while it did not.
        enqueue(dropped_note(std::exchange(lines_dropped, 0)), 0);
      }
      Waiting& next = queue.front();
      if (next.lines_dropped_before > 0) {
        const std::string note = dropped_note(std::exchange(next.lines_dropped_before, 0));
        queue.push_front(Waiting{note, 0});
        queued_bytes += note.size();
        continue;
      }
      const ssize_t n = put(next.text);
      if (n == 0) return moved;
      const std::size_t taken = n > 0 ? static_cast<std::size_t>(n) : next.text.size();
      next.text.erase(0, taken);
      queued_bytes -= taken;
      if (next.text.empty()) queue.pop_front();
      moved = true;
      last_progress = std::chrono::steady_clock::now();
      changed.notify_all();
    }
  }
};

namespace {

// The thread that puts out queued text: it waits until one of the streams with text waiting
// can take more. Started with the first text that has to wait; never ends. A stream that once
// had text waiting stays known to it until its writer is gone.
//
// Locks: a stream's lock may be held while the pump's is taken (add, forget), never the other
// way round.
class Pump {
 public:
  // Makes `stream` known and wakes the pump to look at it.
  void add(const std::shared_ptr<FdWriter::Stream>& stream) {
    const std::lock_guard lock(mu_);
    if (std::find(known_.begin(), known_.end(), stream) == known_.end()) known_.push_back(stream);
    if (wake_fd_ < 0) start();
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
  }

  std::vector<std::shared_ptr<FdWriter::Stream>> known() {
    const std::lock_guard lock(mu_);
    return known_;
  }

 private:
  // Called with mu_ held.
  void start() {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    start_quiet_thread([this] { run(); });
  }

  void run() {
    for (;;) {
      std::vector<std::shared_ptr<FdWriter::Stream>> streams;
      std::vector<pollfd> fds{{wake_fd_, POLLIN, 0}};
      for (const auto& s : known()) {
        const std::lock_guard lock(s->mu);
        if (s->detached) {
          forget(s);
        } else if (!s->queue.empty() || s->lines_dropped > 0) {
          streams.push_back(s);
          fds.push_back({s->out, POLLOUT, 0});
        }
      }
      // The limit only guards against a descriptor that never reports that it drained.
      constexpr int recheck_ms = 1000;
      if (::poll(fds.data(), fds.size(), recheck_ms) < 0 && errno != EINTR) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t got = ::read(wake_fd_, &count, sizeof count);
      bool ready = false;
      bool moved = false;
      for (std::size_t i = 0; i < streams.size(); ++i) {
        if (fds[i + 1].revents == 0) continue;
        ready = true;
        moved = streams[i]->pump() || moved;
      }
      // A device that says it can take more and then takes nothing must not spin a core.
      if (ready && !moved) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void forget(const std::shared_ptr<FdWriter::Stream>& stream) {
    const std::lock_guard lock(mu_);
    std::erase(known_, stream);
  }

  std::mutex mu_;
  std::vector<std::shared_ptr<FdWriter::Stream>> known_;  // guarded by mu_
  int wake_fd_ = -1;                                      // set once, under mu_
};

// Never destroyed: the pump thread runs until the process ends.
Pump& pump() {
  static auto* const p = new Pump();
  return *p;
}

}  // namespace

FdWriter::FdWriter(int fd, FdWriterOptions options)
    : stream_(std::make_shared<Stream>(fd, options)) {}

FdWriter::~FdWriter() {
  (void)drain(SteadyTime::max());
  const std::lock_guard lock(stream_->mu);
  stream_->detached = true;
  stream_->queue.clear();
  stream_->queued_bytes = 0;
  stream_->changed.notify_all();
}

void FdWriter::write(std::string_view text) {
  Stream& s = *stream_;
  std::unique_lock lock(s.mu);
  s.prepare();
  if (s.route == Route::direct) {
    write_whole(s.out, text);
    return;
  }
  while (!s.queue.empty()) {
    // Text is waiting ahead of this: this text waits behind it, for room if need be.
    if (s.queued_bytes + text.size() <= s.options.queue_bytes) {
      s.enqueue(text, std::exchange(s.lines_dropped, 0));
      return;
    }
    const SteadyTime now = std::chrono::steady_clock::now();
    if (s.stalled(now)) {
      s.lines_dropped += count_lines(text);
      return;
    }
    s.changed.wait_until(lock, s.last_progress + s.options.stall_limit);
    if (s.detached) return;
  }
  while (!text.empty()) {
    const ssize_t n = s.put(text);
    if (n < 0) return;  // lost
    if (n == 0) {
      s.enqueue(text, 0);
      pump().add(stream_);
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool FdWriter::drain(SteadyTime until) const {
  return stream_->drain(until);
}

void drain_all_fd_writers(SteadyTime until) {
  for (const auto& stream : pump().known()) (void)stream->drain(until);
}

int open_terminal_for_writing(const char* path, Blocking blocking) {
  const int fd = ::open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0 || blocking == Blocking::no) return fd;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool reopen_terminal(int fd) {
  struct stat old {};
  if (::fstat(fd, &old) != 0 || !S_ISCHR(old.st_mode)) return false;
  std::array<char, 256> target{};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t size = ::readlink(link.c_str(), target.data(), target.size() - 1);
  if (size <= 0 ||
      std::string_view(target.data(), static_cast<std::size_t>(size)).find("/dev/") != 0) {
    return false;
  }
  const int old_flags = ::fcntl(fd, F_GETFL);
  const Blocking blocking =
      old_flags >= 0 && (old_flags & O_NONBLOCK) != 0 ? Blocking::no : Blocking::yes;
  const int fresh = open_terminal_for_writing(target.data(), blocking);
  if (fresh < 0) return false;
  struct stat now {};
  const bool same = ::fstat(fresh, &now) == 0 && S_ISCHR(now.st_mode) && now.st_rdev == old.st_rdev;
  const bool ok = same && ::dup2(fresh, fd) == fd;
  ::close(fresh);
  return ok;
}

}  // namespace vesk::base
