// Starting a program on a new pseudo-terminal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace dudave::os {

struct PtyOptions {
  std::string path;               // the program to run, as execve takes it
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // "NAME=value" entries, the whole environment
  std::string dir;                // working directory; empty keeps ours
  uint16_t cols = 80;
  uint16_t rows = 24;
};

struct PtyChild {
  UniqueFd master;  // close-on-exec, blocking
  int pid = -1;     // the caller reaps it
};

// Opens a pseudo-terminal pair of the given size and starts the program as
// the leader of a new session whose controlling terminal is the slave, with
// the slave as standard input, output and error and no other descriptor,
// default signal dispositions and an empty signal mask. Only the program holds the slave
// afterwards. Fails with "chdir DIR: ..." or "fork/exec PATH: ..." when the
// program could not be started, leaving nothing running.
Result<PtyChild> startOnPty(const PtyOptions& opts);

}  // namespace dudave::os
