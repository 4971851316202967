// FdWriter: lines that a descriptor cannot take at once wait in a bounded queue, and one thread
// of the process (the pump) puts them out as the descriptors drain. Once the stream stalls, what
// finds no room is dropped and counted, except kept text, which waits in a reserve of its own.

#include "base/fd_writer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/quiet_thread.hpp"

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
  Keep keep = Keep::no;
  bool begun = false;  // its start is out
};

bool sticky(Keep keep) {
  return keep == Keep::heading || keep == Keep::state;
}

// The kinds that are put out again after a note, in their order.
constexpr std::array<Keep, 2> kStickyKinds{Keep::heading, Keep::state};

std::size_t slot_of(Keep keep) {
  return keep == Keep::heading ? 0 : 1;
}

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

  const int fd;
  const FdWriterOptions options;

  std::mutex mu;
  std::condition_variable changed;  // room in the queue, progress, or the writer gone
  bool prepared = false;
  Route route = Route::direct;
  int out = -1;           // where text goes; fixed once prepared
  UniqueFd own;           // a description of our own that `out` names, when there is one
  bool detached = false;  // the FdWriter is gone: nothing more is put out
  std::deque<Waiting> queue;
  std::size_t queued_bytes = 0;
  std::size_t kept_waiting = 0;   // entries of the queue that are kept text
  std::size_t lines_dropped = 0;  // not yet attached to waiting text or a note
  SteadyTime last_progress;
  // The latest heading and state handed over, by slot_of: put out again after each note.
  std::array<std::string, kStickyKinds.size()> latest;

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
    own.reset(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!own) return;
    out = own.get();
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

  void enqueue(std::string_view text, std::size_t dropped_before, Keep keep) {
    if (queue.empty()) last_progress = std::chrono::steady_clock::now();
    queue.push_back(Waiting{std::string(text), dropped_before, keep});
    queued_bytes += text.size();
    if (keep != Keep::no) ++kept_waiting;
  }

  // Removes entry `at`, none of which is out yet; its lines and the drops noted before it count
  // as dropped before what follows it.
  void withdraw(std::size_t at) {
    const Waiting& entry = queue[at];
    const std::size_t lost = count_lines(entry.text) + entry.lines_dropped_before;
    queued_bytes -= entry.text.size();
    if (entry.keep != Keep::no) --kept_waiting;
    queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(at));
    if (at < queue.size()) {
      queue[at].lines_dropped_before += lost;
    } else {
      lines_dropped += lost;
    }
  }

  // Takes `text` on a stalled stream whose queue has no room for it: narration is dropped and
  // counted; kept text replaces what waits of its kind (a heading or state) and waits in the
  // reserve, or, when that is full too, is dropped and counted (a heading or state then still
  // comes after the note, as the latest of its kind).
  void take_on_stalled_stream(std::string_view text, Keep keep) {
    if (sticky(keep)) {
      for (std::size_t at = queue.size(); at-- > 0;) {
        if (queue[at].keep == keep && !queue[at].begun) withdraw(at);
      }
    }
    if (keep == Keep::no || queued_bytes + text.size() > options.queue_bytes + options.kept_bytes) {
      lines_dropped += count_lines(text);
      return;
    }
    enqueue(text, std::exchange(lines_dropped, 0), keep);
  }

  // Puts a note of `lines` dropped lines at the front, and after it the latest heading and state
  // unless one of their kind waits already, or another note is due behind it (they come after
  // that one).
  void note_dropped(std::size_t lines) {
    const bool another_due =
        lines_dropped > 0 || std::any_of(queue.begin(), queue.end(), [](const Waiting& w) {
          return w.lines_dropped_before > 0;
        });
    std::size_t at = 0;
    const auto insert = [&](std::string text, Keep keep) {
      queued_bytes += text.size();
      if (keep != Keep::no) ++kept_waiting;
      queue.insert(queue.begin() + static_cast<std::ptrdiff_t>(at++),
                   Waiting{std::move(text), 0, keep});
    };
    const bool empty = queue.empty();
    insert(dropped_note(lines), Keep::no);
    if (empty) last_progress = std::chrono::steady_clock::now();
    if (another_due) return;
    for (const Keep kind : kStickyKinds) {
      const std::string& text = latest[slot_of(kind)];
      if (text.empty() || std::any_of(queue.begin(), queue.end(),
                                      [kind](const Waiting& w) { return w.keep == kind; })) {
        continue;
      }
      insert(text, kind);
    }
  }

  // Waits until nothing waits, the stream has stalled, or `until` passes; while kept text waits,
  // a stall ends the wait only once kept_wait has passed since `started`. True when nothing
  // waits.
  bool drain(SteadyTime until, SteadyTime started) {
    const SteadyTime kept_until = saturating_add(started, options.kept_wait);
    std::unique_lock lock(mu);
    for (;;) {
      if (queue.empty() || detached) return true;
      const SteadyTime now = std::chrono::steady_clock::now();
      if (now >= until) return false;
      SteadyTime wake = last_progress + options.stall_limit;
      if (stalled(now)) {
        if (kept_waiting == 0 || now >= kept_until) return false;
        wake = kept_until;
      }
      changed.wait_until(lock, std::min(until, wake));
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
        note_dropped(std::exchange(lines_dropped, 0));
      }
      Waiting& next = queue.front();
      if (next.lines_dropped_before > 0) {
        note_dropped(std::exchange(next.lines_dropped_before, 0));
        continue;
      }
      const ssize_t n = put(next.text);
      if (n == 0) return moved;
      const std::size_t taken = n > 0 ? static_cast<std::size_t>(n) : next.text.size();
      next.text.erase(0, taken);
      next.begun = true;
      queued_bytes -= taken;
      if (next.text.empty()) {
        if (next.keep != Keep::no) --kept_waiting;
        queue.pop_front();
      }
      moved = true;
      last_progress = std::chrono::steady_clock::now();
      changed.notify_all();
    }
  }
};

// The thread that puts out queued text: it waits until one of the streams with text waiting
// can take more. Started with the first text that has to wait; never ends. A stream that once
// had text waiting stays known to it until its writer is gone.
//
// Locks: a stream's lock may be held while the pump's is taken (add, forget), never the other
// way round.
class FdWriter::Pump {
 public:
  // The one pump, never destroyed: its thread runs until the process ends.
  static Pump& instance() {
    static auto* const p = new Pump();
    return *p;
  }

  // Makes `stream` known and wakes the pump to look at it.
  void add(const std::shared_ptr<Stream>& stream) {
    const std::lock_guard lock(mu_);
    if (std::find(known_.begin(), known_.end(), stream) == known_.end()) known_.push_back(stream);
    if (wake_fd_ < 0) start();
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
  }

  std::vector<std::shared_ptr<Stream>> known() {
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
      std::vector<std::shared_ptr<Stream>> streams;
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

  void forget(const std::shared_ptr<Stream>& stream) {
    const std::lock_guard lock(mu_);
    std::erase(known_, stream);
  }

  std::mutex mu_;
  std::vector<std::shared_ptr<Stream>> known_;  // guarded by mu_
  int wake_fd_ = -1;                            // set once, under mu_
};

FdWriter::FdWriter(int fd, FdWriterOptions options)
    : stream_(std::make_shared<Stream>(fd, options)) {}

FdWriter::~FdWriter() {
  (void)drain(SteadyTime::max());
  const std::lock_guard lock(stream_->mu);
  stream_->detached = true;
  stream_->queue.clear();
  stream_->queued_bytes = 0;
  stream_->kept_waiting = 0;
  stream_->changed.notify_all();
}

void FdWriter::write(std::string_view text) {
  write(text, Keep::no);
}

void FdWriter::write(std::string_view text, Keep keep) {
  Stream& s = *stream_;
  std::unique_lock lock(s.mu);
  s.prepare();
  if (s.route == Route::direct) {
    write_whole(s.out, text);
    return;
  }
  if (sticky(keep)) s.latest[slot_of(keep)] = text;
  while (!s.queue.empty()) {
    // Text is waiting ahead of this: this text waits behind it, for room if need be.
    if (s.queued_bytes + text.size() <= s.options.queue_bytes) {
      s.enqueue(text, std::exchange(s.lines_dropped, 0), keep);
      return;
    }
    const SteadyTime now = std::chrono::steady_clock::now();
    if (s.stalled(now)) {
      s.take_on_stalled_stream(text, keep);
      return;
    }
    s.changed.wait_until(lock, s.last_progress + s.options.stall_limit);
    if (s.detached) return;
  }
  for (bool begun = false; !text.empty(); begun = true) {
    const ssize_t n = s.put(text);
    if (n < 0) return;  // lost
    if (n == 0) {
      s.enqueue(text, 0, keep);
      s.queue.back().begun = begun;
      Pump::instance().add(stream_);
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool FdWriter::drain(SteadyTime until) const {
  return stream_->drain(until, std::chrono::steady_clock::now());
}

void drain_all_fd_writers(SteadyTime until) {
  const SteadyTime started = std::chrono::steady_clock::now();
  for (const auto& stream : FdWriter::Pump::instance().known()) {
    (void)stream->drain(until, started);
  }
}

UniqueFd open_terminal_for_writing(const char* path, Blocking blocking) {
  UniqueFd fd(::open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (!fd || blocking == Blocking::no) return fd;
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return {};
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
  const UniqueFd fresh = open_terminal_for_writing(target.data(), blocking);
  if (!fresh) return false;
  struct stat now {};
  const bool same =
      ::fstat(fresh.get(), &now) == 0 && S_ISCHR(now.st_mode) && now.st_rdev == old.st_rdev;
  return same && ::dup2(fresh.get(), fd) == fd;
}

}  // namespace vesk::base
