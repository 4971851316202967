#include "base/journal.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/poll_timeout.hpp"
#include "base/text.hpp"

namespace vesk::base {

namespace {

// A datagram socket refuses a datagram larger than its send buffer less this much.
constexpr std::size_t kDatagramOverhead = 64;
// The least we cut an entry to, whatever the socket's send buffer says.
constexpr std::size_t kSmallestEntry = 1024;
// After the journal's queue stayed full for a whole `busy_wait`, this long passes before an
// entry waits for it again.
constexpr std::chrono::seconds kBusyQuiet{1};

void append_field(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  if (value.find('\n') == std::string_view::npos) {
    out += '=';
    out += value;
  } else {
    // The binary form: the name, a line end, the value's length as 64-bit little endian.
    out += '\n';
    std::uint64_t size = value.size();
    for (int i = 0; i < 8; ++i) {
      out += static_cast<char>(size & 0xffU);
      size >>= 8U;
    }
    out += value;
  }
  out += '\n';
}

// Errors of a send that say the journal went away: nothing listens on the socket we are
// connected to any more (journald ended or the socket was replaced), or it stopped reading
// for good.
bool journal_gone(int err) {
  switch (err) {
    case ECONNREFUSED:
    case ECONNRESET:
    case ENOTCONN:
    case EDESTADDRREQ:
    case ENOENT:
    case EPIPE:
      return true;
    default:
      return false;
  }
}

// A non-blocking datagram socket connected to `path`, and the largest datagram it takes
// (within `wanted`); nothing when nothing listens there.
UniqueFd connect_journal(const std::string& path, std::size_t wanted, std::size_t& largest) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return {};
  std::memcpy(address.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return {};
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return {};
  }
  const auto send_buffer = [&fd] {
    int size = 0;
    socklen_t length = sizeof(size);
    const bool known =
        ::getsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &size, &length) == 0 && size > 0;
    return known ? static_cast<std::size_t>(size) : std::size_t{0};
  };
  std::size_t buffer = send_buffer();
  if (buffer < wanted + kDatagramOverhead) {
    // A small system default: ask for more (the kernel caps it at its maximum).
    const int asked = static_cast<int>(std::min<std::size_t>(wanted * 2, 1U << 30U));
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &asked, sizeof(asked));
    buffer = send_buffer();
  }
  largest = buffer > kDatagramOverhead + kSmallestEntry
                ? std::min(wanted, buffer - kDatagramOverhead)
                : std::min(wanted, kSmallestEntry);
  return fd;
}

std::string not_sent_notice(std::uint64_t count) {
  return "warning: " + std::to_string(count) + (count == 1 ? " entry" : " entries") +
         " could not be sent to the journal (it was busy or gone)";
}

}  // namespace

std::string journal_datagram(std::string_view identifier, JournalPriority priority,
                             std::string_view message, const JournalFields& extra) {
  std::string out;
  out.reserve(message.size() + identifier.size() + 64);
  append_field(out, "MESSAGE", message);
  append_field(out, "PRIORITY", std::to_string(static_cast<int>(priority)));
  append_field(out, "SYSLOG_IDENTIFIER", identifier);
  for (const auto& [name, value] : extra) append_field(out, name, value);
  return out;
}

std::string journal_message_within(std::string_view message, std::size_t others,
                                   std::size_t limit) {
  if (others <= limit && message.size() <= limit - others) return std::string(message);
  const std::string mark = "\u2026 [cut: " + std::to_string(message.size()) + " bytes in all]";
  const std::size_t taken = others + mark.size();
  std::string out(utf8_prefix(message, taken < limit ? limit - taken : 0));
  out += mark;
  return out;
}

bool Journal::open(std::string identifier, const std::string& socket_path, JournalOptions options) {
  const std::lock_guard lock(state_.mu);
  if (open_.load()) return true;
  std::size_t largest = 0;
  UniqueFd fd = connect_journal(socket_path, options.max_entry_bytes, largest);
  if (!fd) return false;
  identifier_ = std::move(identifier);
  path_ = socket_path;
  options_ = options;
  state_.fd = std::move(fd);
  state_.max_entry = largest;
  open_.store(true);
  return true;
}

std::string Journal::entry(const State& state, JournalPriority priority, std::string_view message,
                           const JournalFields& extra) const {
  // The other fields' size, and 8 bytes more in case the message takes the binary form.
  const std::size_t others = journal_datagram(identifier_, priority, "", extra).size() + 8;
  if (others <= state.max_entry && message.size() <= state.max_entry - others) {
    return journal_datagram(identifier_, priority, message, extra);
  }
  return journal_datagram(identifier_, priority,
                          journal_message_within(message, others, state.max_entry), extra);
}

void Journal::send(JournalPriority priority, std::string_view message,
                   const JournalFields& extra) const {
  if (!open_.load()) return;
  State& s = state_;
  const std::lock_guard lock(s.mu);
  const std::string datagram = entry(s, priority, message, extra);
  if (s.dropped > 0) {
    if (!deliver(s, entry(s, JournalPriority::warning, not_sent_notice(s.dropped), {}))) {
      ++s.dropped;
      return;
    }
    s.dropped = 0;
  }
  if (!deliver(s, datagram)) ++s.dropped;
}

bool Journal::deliver(State& state, const std::string& datagram) const {
  bool reconnected = false;
  bool waited = false;
  for (int interrupted = 0; interrupted < 8;) {
    if (!state.fd) {
      if (reconnected || !reconnect(state)) return false;
      reconnected = true;
    }
    if (::send(state.fd.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >=
        0) {
      // A datagram goes whole or not at all.
      if (!waited) state.busy_since.reset();
      return true;
    }
    const int err = errno;
    if (err == EINTR) {
      ++interrupted;
    } else if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) {
      // The journal's queue is full. Wait for room only while nothing is being dropped, and
      // for `busy_wait` at most since the queue was found full.
      const auto now = Clock::now();
      if (state.dropped > 0 || (state.quiet_until && now < *state.quiet_until)) return false;
      if (!state.busy_since) state.busy_since = now;
      const auto deadline = *state.busy_since + options_.busy_wait;
      if (now >= deadline) {
        state.busy_since.reset();
        state.quiet_until = now + kBusyQuiet;
        return false;
      }
      pollfd ready{.fd = state.fd.get(), .events = POLLOUT, .revents = 0};
      (void)::poll(&ready, 1, poll_timeout(deadline - now));
      waited = true;
    } else if (journal_gone(err)) {
      state.fd.reset();
    } else {
      return false;  // this entry cannot go (too large for the socket, say)
    }
  }
  return false;
}

bool Journal::reconnect(State& state) const {
  const auto now = Clock::now();
  if (state.last_reconnect && now - *state.last_reconnect < options_.reconnect_interval) {
    return false;
  }
  state.last_reconnect = now;
  std::size_t largest = 0;
  state.fd = connect_journal(path_, options_.max_entry_bytes, largest);
  if (state.fd) state.max_entry = largest;
  return static_cast<bool>(state.fd);
}

Journal& process_journal() {
  static auto* const journal = new Journal();
  return *journal;
}

}  // namespace vesk::base
