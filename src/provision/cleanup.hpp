#pragma once

// Cleanup and reboot: when a claiming-token attempt cannot finish, the device withdraws its
// payload at snapd, forgets the token and reboots, so that the next boot starts over.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "base/context.hpp"
#include "base/file.hpp"
#include "base/writer.hpp"

namespace vesk::provision {

// A program run by absolute path, with its arguments (not counting the program itself).
struct RebootCommand {
  std::string path;
  std::vector<std::string> args;
};

// Lets one cleanup run per process. The expiry cleanup on the flow's main task and the one of
// the reset key can both start; the device must be cleaned up and rebooted once, so a later
// caller waits until the first cleanup has returned and then returns as it did (or never, when
// the first one ended the process).
class CleanupOnce {
 public:
  // Runs `cleanup` if no cleanup has started yet; otherwise waits until that one has returned.
  void run(const std::function<void()>& cleanup);

 private:
  enum class State : std::uint8_t { idle, running, finished };
  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::idle;  // guarded by mu_
};

// The guard every cleanup of this process goes through unless told otherwise.
CleanupOnce& processCleanupOnce();

// The program always uses the defaults; tests shorten the waits and point at fake commands.
struct CleanupOptions {
  // Tried in order until one succeeds; their failures are not reported.
  std::vector<RebootCommand> rebootCommands = {{"/usr/bin/systemctl", {"reboot"}},
                                               {"/bin/systemctl", {"reboot"}}};
  // Run when all of rebootCommands failed; its failure ends the process with status 1.
  RebootCommand lastResort = {"/sbin/reboot", {}};
  // How long each reboot command may run; one still running then is killed with its process
  // group and counts as failed. The three together stay within the cleanup's 30 seconds.
  base::Nanos commandTimeout = std::chrono::seconds(10);
  // Time limit of the request that withdraws the payload.
  base::Nanos forgetTimeout = std::chrono::seconds(30);
  // Pause after each countdown line.
  base::Nanos tick = std::chrono::seconds(1);
  // How long to wait for the machine to go down after a reboot command succeeded.
  base::Nanos rebootWait = std::chrono::seconds(60);
  // Ends that wait early: the flow's context, which the signal that a system going down sends
  // cancels. Without it the program would hold up the reboot for the whole wait.
  base::Context goingDown = base::Context::background();
  // Receives the countdown; nullptr means standard output.
  base::Writer* output = nullptr;
  // nullptr means processCleanupOnce().
  CleanupOnce* once = nullptr;
  // Makes the token file's removal durable in the directory that held it.
  std::function<void(const std::string& dir)> syncDirectory = base::sync_directory;
};

// Asks snapd to forget the registration payload, removes the token file at `token_file` (what
// claim::discard removes; anything else there stays, with a warning), counts down and reboots.
// Returns a while after a reboot command succeeded (the caller then ends the process); ends the
// process with status 1 when no reboot command succeeds. A first signal from the flow's
// FlowSignals does not cut it short (see CleanupInProgress); a second one ends the process.
void cleanupAndReboot(const api::Client& client, const std::string& tokenFile,
                      const CleanupOptions& options = {});

}  // namespace vesk::provision
