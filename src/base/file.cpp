#include "base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace vesk::base {

Error os_error(std::string_view op, std::string_view path, int errnum) {
  std::string msg;
  msg.reserve(op.size() + path.size() + 40);
  msg.append(op).append(" ").append(path).append(": ").append(
      std::error_code(errnum, std::generic_category()).message());
  return Error(std::move(msg));
}

namespace {

// Reads `fd` to its end, or to `most` bytes; fails with "read <path>: …".
Result<std::string> read_up_to(const UniqueFd& fd, const std::string& path, std::size_t most) {
  // The buffer grows with what arrives, so a large bound costs nothing for a small file.
  std::string content;
  char buf[16384];
  while (content.size() < most) {
    const std::size_t want = std::min(sizeof buf, most - content.size());
    const ssize_t n = ::read(fd.get(), buf, want);
    if (n > 0) {
      content.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return std::unexpected(os_error("read", path, errno));
    }
  }
  return content;
}

}  // namespace

Result<std::string> read_file(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(os_error("open", path, errno));
  return read_up_to(fd, path, SIZE_MAX);
}

std::string_view file_kind(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return "regular file";
    case S_IFDIR:
      return "directory";
    case S_IFCHR:
      return "character device";
    case S_IFBLK:
      return "block device";
    case S_IFIFO:
      return "FIFO";
    case S_IFSOCK:
      return "socket";
    case S_IFLNK:
      return "symbolic link";
    default:
      return "special file";
  }
}

Error not_regular_error(std::string_view path, mode_t mode) {
  std::string msg(path);
  msg.append(" is a ").append(file_kind(mode)).append(", not a regular file");
  return Error(std::move(msg));
}

Result<UniqueFd> open_regular_file(const std::string& path) {
  // Looking first keeps a device's open from having effects (a watchdog starts ticking when
  // opened); the second look, on the open file, covers a swap in between.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error("open", path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_error(path, st.st_mode));
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::unexpected(os_error("open", path, errno));
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_error(path, st.st_mode));
  return fd;
}

Result<std::string> read_regular_file(const std::string& path, std::size_t limit) {
  std::string content = VESK_TRY(read_regular_file_head(path, limit));
  if (content.size() > limit) return std::unexpected(os_error("read", path, EFBIG));
  return content;
}

Result<std::string> read_regular_file_head(const std::string& path, std::size_t limit) {
  const UniqueFd fd = VESK_TRY(open_regular_file(path));
  // Read to the end of the file, whatever size it reports: procfs files report 0 and sysfs
  // attributes a page. One byte more than allowed tells a file at the limit from a longer one.
  return read_up_to(fd, path, limit == SIZE_MAX ? limit : limit + 1);
}

void sync_directory(const std::string& dir) {
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

}  // namespace vesk::base
