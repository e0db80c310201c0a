// Starting a program that outlives us: the daemon started by a command that
// found none running.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace dudave::os {

// Starts argv[0] (a path) with `argv`, `env` ("NAME=value" entries; null
// means our own environment) and our working directory, in a new session
// (no controlling terminal, its own process group), with standard input from
// the null device and standard output and error both on `outFd`. Signal
// dispositions and the mask start at their defaults. Nobody waits for the
// program; it is reaped in the background when it ends so that it never
// lingers as a zombie while we live. Errors read
// "fork/exec PROGRAM: ...".
Status spawnDetached(const std::vector<std::string>& argv, int outFd, const std::vector<std::string>* env = nullptr);

}  // namespace dudave::os
