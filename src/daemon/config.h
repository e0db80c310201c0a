// The daemon's settings: built-in defaults, no file, no options. A field says
// its unit: a Duration carries it in its type, a count of bytes in its name.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/clock.h"

namespace dudave::daemon {

using Duration = std::chrono::milliseconds;

struct Config {
  std::string version;  // reported in the hello; the entry sets "0.1.0"
  std::string build;    // fingerprint of the executable, reported in the hello
  std::string exe;      // path of the running executable; empty when unknown
  int lockFd = -1;      // descriptor of the held lock file; -1 when none
  // The link to the keeper that holds every session's terminal and ring for
  // a worker after this one; -1 when the daemon runs alone.
  int keeperFd = -1;
  int pid = 0;                               // the pid peers are told (the keeper's, which the lock names); 0: our own
  std::string hooksDir;                      // directory of the agents' hook logs ($HOME/.kelmo)
  Duration idleTimeout{600'000};             // idle time with no session and no client before the daemon stops
  Duration exitKeep{3'600'000};              // how long an exited session stays listed
  Duration procInterval{1'500};              // period of the process and port scan
  Duration procQuietInterval{14'500};        // period at which sessions without terminal activity are looked at
  Duration hookInterval{500};                // period of the hook tailer
  int64_t maxQueueBytes = 16 * 1024 * 1024;  // live frames a connection may have queued or in flight
  int64_t maxBacklogBytes = 64 * 1024 * 1024;  // all frames a connection may have queued or in flight
  // How long a new connection may take to say hello before it is closed, so
  // that connections that never speak cannot pile up and hold descriptors.
  Duration helloTimeout{30'000};
  // What every wait of the daemon reads the time on (idle stop, hello
  // deadline, exited sessions' expiry, scans, command limits); a test's
  // ManualClock, kept alive by whoever holds it.
  std::shared_ptr<const Clock> clock = Clock::realShared();
};

inline Config defaultConfig() { return Config{}; }

}  // namespace dudave::daemon
