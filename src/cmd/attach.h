// The commands' way to the daemon: connect, starting a daemon when none
// answers.
#pragma once

#include <cstddef>

#include "sys/error.h"
#include "sys/fd.h"

namespace dudave::cmd {

// A connection to the daemon's socket. When nothing answers, starts
// `dudave serve` and tries again every 50 ms for 3 s; whichever daemon wins
// the lock answers. Fails with the last connect error.
Result<sys::UniqueFd> dial();

// Starts `dudave serve` detached from us: a session of its own, standard
// input from the null device, its output appended to dudave.log.
Status spawnServe();

// One read of standard input (or any descriptor), waiting out a descriptor
// that someone left non-blocking.
Result<size_t> readWaiting(int fd, char* buf, size_t n);

}  // namespace dudave::cmd
