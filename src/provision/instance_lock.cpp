#include "provision/instance_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "base/file.hpp"
#include "base/logger.hpp"

namespace vesk::provision {

namespace {

// A write lock on the whole file.
struct flock wholeFile() {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return lock;
}

// A holder that ends between a refused F_SETLK and the F_GETLK that asks who it is leaves no
// lock to report: the lock is then tried again, a few times.
constexpr int kAttempts = 5;

void writePid(int fd) {
  const std::string pid = std::to_string(::getpid()) + "\n";
  // The lock is what counts; the pid in the file is for a person who looks, and the refusal
  // asks the kernel, not the file.
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
}

}  // namespace

base::Result<InstanceLockAttempt> tryInstanceLock(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return std::unexpected(base::os_error("mkdir", dir, errno));
  }
  // Neither the directory nor the file is followed when it is a link, and the file is opened so
  // that a FIFO or a device there cannot hold the open up.
  const base::UniqueFd dirFD(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirFD) return std::unexpected(base::os_error("open", dir, errno));
  const std::string path = dir + "/" + kInstanceLockName;
  base::UniqueFd fd(::openat(dirFD.get(), kInstanceLockName,
                             O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                             0644));
  if (!fd) return std::unexpected(base::os_error("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(base::os_error("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(base::not_regular_error(path, st.st_mode));

  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    struct flock lock = wholeFile();
    if (::fcntl(fd.get(), F_SETLK, &lock) == 0) {
      writePid(fd.get());
      return InstanceLockAttempt{.taken = true, .fd = std::move(fd)};
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EACCES) {
      return std::unexpected(base::os_error("lock", path, errno));
    }
    struct flock holder = wholeFile();
    if (::fcntl(fd.get(), F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK) {
      return InstanceLockAttempt{.holder = holder.l_pid};
    }
  }
  return InstanceLockAttempt{};
}

void lockInstanceOrExit(const std::string& dir) {
  auto attempt = tryInstanceLock(dir);
  if (!attempt) {
    base::log_warning("going on without the lock that keeps a second instance out: " +
                      attempt.error().message());
    return;
  }
  if (attempt->taken) {
    // Held until the process ends: the descriptor is never closed.
    (void)attempt->fd.release();
    return;
  }
  const std::string holder = attempt->holder > 0 ? std::to_string(attempt->holder) : "unknown";
  base::log_fatal("another vesk-provisioning is running (pid " + holder + ")");
}

}  // namespace vesk::provision
