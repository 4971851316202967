#pragma once

// The program's entry: dispatch on the first argument, the start-up checks, then a flow.

#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "api/client.hpp"

namespace vesk::provision {

// Runs the program with its arguments (without the program name) and ends the process; the
// exit status is 0 after help, version or a flow that returned, 2 for a bad command line, and
// whatever a flow ends the process with.
[[noreturn]] void RunProgram(std::span<const std::string> args);

// The usage text, with the version in its first line.
std::string usage();

// True when snapd holds a serial assertion with a non-empty serial; every failure (snapd not
// answering within the limit, 5 seconds, included) counts as not registered. Tests point the
// check elsewhere and shorten its limit.
bool alreadyRegistered(const api::socketConfig& config = {.timeout = std::chrono::seconds(5)});

// Sends the run's output lines to the system journal as well, when there is one and standard
// output and error do not already go there.
void openJournal();

// Warns on standard error when the running executable does not resolve to the install path
// from which snapd waits for our payload.
void warnIfWrongInstallPath();

}  // namespace vesk::provision
