// Running a program to its end with its output collected and a time limit.
//
// The program is the leader of a process group of its own, so that the time
// limit can end everything it started that stayed in that group: a kill of
// the program alone would leave its children running and holding the output
// pipes open.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace dudave::os {

struct ProcessOptions {
  // argv[0] names the program; without a "/" it is looked up on our own PATH.
  std::vector<std::string> argv;
  // "NAME=value" entries; unset inherits our environment.
  std::optional<std::vector<std::string>> env;
  // Working directory; empty keeps ours.
  std::string dir;
  // Standard error goes to the null device instead of being collected.
  bool discardStderr = false;
  // The whole run, from the start until the program has ended and both
  // output streams are at their end.
  std::chrono::milliseconds limit{30'000};
  // The clock the limit is read on; must outlive the run.
  const Clock* clock = &Clock::real();
  // Most output to collect from both streams together, as weighed by
  // `weigh` (a byte count when unset); 0 for no bound. A program that goes
  // past it has its process group killed, like at the time limit.
  int64_t maxOutput = 0;
  std::function<int64_t(std::string_view)> weigh;
};

struct ProcessResult {
  // The limit ran out; the program's process group was killed with SIGKILL.
  // `out` and `err` hold what arrived before that.
  bool timedOut = false;
  // The output went past maxOutput; the process group was killed and `out`
  // and `err` are empty.
  bool overflowed = false;
  // Exit status 0-255; -1 when a signal ended the program.
  int code = -1;
  // The signal that ended it, 0 when it exited.
  int signal = 0;
  std::string out;
  std::string err;
};

// Starts the program with standard input from the null device, its standard
// output and error on pipes that are read together (so that neither can fill
// and stall the program) and no other descriptor, and waits for its end. Fails only when it
// cannot be started: "chdir DIR: ..." when the working directory cannot be
// entered, "fork/exec PROGRAM: ..." otherwise. Reaps exactly its own child.
Result<ProcessResult> runProcess(const ProcessOptions& opts);

// A program that runProcess is waiting for, and how long its limit has left.
struct RunningChild {
  int pid = 0;
  std::chrono::milliseconds left{0};
};

// Every program runProcess is running at this moment. A program that execs
// itself in place leaves them running as children of its successor, which
// must reap them (finishChild).
std::vector<RunningChild> runningChildren();

// Waits for a child that a predecessor in this process started with
// runProcess, for at most `left`, then kills its process group as the limit
// would have, and reaps it. Nothing happens when `pid` is not (or no longer)
// our child: its number may belong to anyone by now.
void finishChild(int pid, std::chrono::milliseconds left);

}  // namespace dudave::os
