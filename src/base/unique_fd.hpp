#pragma once

// The one owner of a file descriptor: it closes the descriptor when it goes, so no path out of
// a function (an early return, an error) leaves one open.

#include <unistd.h>

#include <utility>

namespace vesk::base {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes `fd` over; a negative value (a failed open, say) owns nothing.
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Gives the descriptor up without closing it: the caller owns it now.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

  // Closes what is owned, if anything, and owns `fd` instead. A failed close(2) is not reported:
  // on Linux the descriptor is gone either way, and a caller whose data depends on it calls
  // close() instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) (void)::close(fd_);
    fd_ = fd;
  }

  // Closes what is owned and tells whether close(2) succeeded (errno says why not); for a file
  // written whose last error may only show at its close.
  bool close() {
    const int fd = release();
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace vesk::base
