#pragma once

// Lines for the system journal, sent in journald's native protocol: one datagram per entry on
// the journal's socket, which journald ties to the sending service. Sending never holds up the
// caller: the socket does not block, an entry too long for one datagram is cut with a mark that
// says so, a journal that went away is connected to again, and entries that could not be sent
// (the journal not reading, or gone) are counted and reported in the next entry that goes
// through. The console still has every line.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unique_fd.hpp"

namespace vesk::base {

// Syslog priorities, as the journal stores them.
enum class JournalPriority : std::uint8_t { error = 3, warning = 4, info = 6 };

// Extra fields of an entry: upper-case names (A-Z, 0-9, _) and any bytes as values.
using JournalFields = std::vector<std::pair<std::string, std::string>>;

// One entry in the native protocol's datagram form: MESSAGE, PRIORITY, SYSLOG_IDENTIFIER and
// `extra`; a value holding a line end is sent with its length in front.
std::string journal_datagram(std::string_view identifier, JournalPriority priority,
                             std::string_view message, const JournalFields& extra = {});

// `message` as it goes into an entry of at most `limit` bytes whose other fields take `others`
// bytes: unchanged when it fits, otherwise its start (whole UTF-8 characters) followed by
// "… [cut: N bytes in all]", N being the size of the whole message.
std::string journal_message_within(std::string_view message, std::size_t others, std::size_t limit);

struct JournalOptions {
  // The largest datagram sent; a longer entry has its message cut to fit. Well within the send
  // buffer of a datagram socket (208 KiB by default), and the size at which journald itself
  // breaks the lines of a service's output.
  std::size_t max_entry_bytes = std::size_t{48} * 1024;
  // A journal that went away is looked for again at most this often.
  std::chrono::milliseconds reconnect_interval{1000};
  // How long the first entry that finds the journal's queue full waits for room. Once entries
  // are being dropped, none waits until one goes through again.
  std::chrono::milliseconds busy_wait{50};
};

class Journal {
 public:
  Journal() = default;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Connects to the journal socket at `socket_path`. Returns false, and stays closed, when
  // there is no journal there. Entries sent before a successful open are dropped without a
  // count.
  bool open(std::string identifier, const std::string& socket_path, JournalOptions options = {});
  // Whether open succeeded (the journal may have gone away since).
  bool is_open() const { return open_.load(); }

  // Sends one entry; safe from any thread, and returns without waiting for the journal (but
  // for `busy_wait` once, when its queue has just filled). When the journal has gone away
  // (restarted), connects to the socket path again and sends the entry there. An entry that
  // cannot be sent is counted; the next one that goes through is preceded by a warning entry
  // that says how many were not sent.
  void send(JournalPriority priority, std::string_view message,
            const JournalFields& extra = {}) const;

 private:
  using Clock = std::chrono::steady_clock;

  // The connection and what sending has learnt of the journal, changed by each entry sent.
  struct State {
    std::mutex mu;  // guards what follows
    UniqueFd fd;    // nothing while the journal is gone
    std::size_t max_entry = 0;
    std::uint64_t dropped = 0;  // entries not sent since the last one that was
    std::optional<Clock::time_point> last_reconnect;
    std::optional<Clock::time_point> busy_since;   // the queue found full, no room since
    std::optional<Clock::time_point> quiet_until;  // no waiting for room until then
  };

  // These three are called with state.mu held.
  std::string entry(const State& state, JournalPriority priority, std::string_view message,
                    const JournalFields& extra) const;
  bool deliver(State& state, const std::string& datagram) const;
  bool reconnect(State& state) const;

  // Written by open before open_ is published, then only read.
  std::string identifier_;
  std::string path_;
  JournalOptions options_;
  std::atomic<bool> open_{false};

  // Sending changes the state, not what the journal is: send stays const.
  mutable State state_;
};

// The process-wide journal, closed until the program opens it; never destroyed.
Journal& process_journal();

// Where journald listens for native entries.
inline constexpr const char* kJournalSocketPath = "/run/systemd/journal/socket";

}  // namespace vesk::base
