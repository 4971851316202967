#pragma once

// One flow at a time: a flow takes a lock on a file under /run before it touches the console, so
// that a second instance (an operator starting one by hand while the unit's runs) cannot take
// the console's settings over. The lock is a POSIX record lock (fcntl F_SETLK): the kernel drops
// it when its holder ends, however it ends, so a killed instance never blocks the next one, and
// F_GETLK names the holder's pid, so the refusal can always say who holds it.

#include <sys/types.h>

#include <string>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace vesk::provision {

inline constexpr const char* kInstanceLockDir = "/run/vesk-provisioning";
inline constexpr const char* kInstanceLockName = "lock";

struct InstanceLockAttempt {
  // The lock is this process's for as long as `fd` stays open (closing any descriptor of the
  // file would drop it); the file then holds this process's pid.
  bool taken = false;
  base::UniqueFd fd{};  // owns nothing when not taken
  // When not taken: the pid of the process that holds it, 0 when the kernel cannot name it (a
  // holder in another pid namespace).
  pid_t holder = 0;
};

// Tries, without waiting, to take the lock on `<dir>/lock`; `dir` is made (mode 0755) when
// missing. Fails when the lock cannot be tried at all: `dir` or the file cannot be made or
// opened, either is a symbolic link, the file is not a regular file, or the kernel refuses the
// lock.
base::Result<InstanceLockAttempt> tryInstanceLock(const std::string& dir);

// Takes the lock for the rest of the process, or, when another process holds it, ends the
// process with status 1 and "error: another vesk-provisioning is running (pid N)". A lock that
// cannot be tried is no reason to leave a device unprovisioned: it warns on standard error and
// returns.
void lockInstanceOrExit(const std::string& dir = kInstanceLockDir);

}  // namespace vesk::provision
