#pragma once

// Lines for the system journal, sent in journald's native protocol: one datagram per entry on
// the journal's socket, which journald ties to the sending service. Nothing here blocks: when
// the journal is absent, busy or gone, the entry is dropped and the console still has the line.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::base {

// Syslog priorities, as the journal stores them.
enum class JournalPriority : std::uint8_t { error = 3, warning = 4, info = 6 };

// Extra fields of an entry: upper-case names (A-Z, 0-9, _) and any bytes as values.
using JournalFields = std::vector<std::pair<std::string, std::string>>;

// One entry in the native protocol's datagram form: MESSAGE, PRIORITY, SYSLOG_IDENTIFIER and
// `extra`; a value holding a line end is sent with its length in front.
std::string journal_datagram(std::string_view identifier, JournalPriority priority,
                             std::string_view message, const JournalFields& extra = {});

class Journal {
 public:
  Journal() = default;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  ~Journal();

  // Connects to the journal socket at `socket_path`. Returns false, and stays closed, when
  // there is no journal there. Entries sent before a successful open are dropped.
  bool open(std::string identifier, const std::string& socket_path);
  bool is_open() const { return fd_.load() >= 0; }

  // Sends one entry; safe from any thread.
  void send(JournalPriority priority, std::string_view message,
            const JournalFields& extra = {}) const;

 private:
  std::string identifier_;  // written before fd_ is published
  std::atomic<int> fd_{-1};
};

// The process-wide journal, closed until the program opens it; never destroyed.
Journal& process_journal();

// Where journald listens for native entries.
inline constexpr const char* journal_socket_path = "/run/systemd/journal/socket";

}  // namespace vesk::base
