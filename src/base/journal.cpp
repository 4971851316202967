#include "base/journal.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace vesk::base {

namespace {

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

Journal::~Journal() {
  if (const int fd = fd_.exchange(-1); fd >= 0) ::close(fd);
}

bool Journal::open(std::string identifier, const std::string& socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (is_open() || socket_path.size() >= sizeof(address.sun_path)) return is_open();
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  // Non-blocking: a journal that cannot take an entry at once loses it instead of holding up
  // the narration on the console.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return false;
  }
  identifier_ = std::move(identifier);
  fd_.store(fd);
  return true;
}

void Journal::send(JournalPriority priority, std::string_view message,
                   const JournalFields& extra) const {
  const int fd = fd_.load();
  if (fd < 0) return;
  const std::string datagram = journal_datagram(identifier_, priority, message, extra);
  (void)::send(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL);
}

Journal& process_journal() {
  static auto* const journal = new Journal();
  return *journal;
}

}  // namespace vesk::base
