// The daemon's start: the one-per-user lock and the daemon's configuration.
#pragma once

#include <chrono>
#include <string>

#include "daemon/config.h"

namespace dudave::cmd {

// $HOME/.kelmo/dudave/dudave.lock and dudave.log.
std::string lockPath();
std::string logPath();

// Tries the exclusive lock on `fd` at once and then every 50 ms until `d`
// has passed; true when it was obtained.
bool lockWithin(int fd, std::chrono::milliseconds d);

// The configuration the daemon starts with; `lockFd` is the open, locked
// lock file, which an upgrade hands on to the next program. `build` is the
// executable's fingerprint (buildID) when the caller has it already.
daemon::Config config(int lockFd);
daemon::Config config(int lockFd, std::string build);

}  // namespace dudave::cmd
