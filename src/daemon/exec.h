// The "exec" request: a short, non-interactive command run on the host with
// the user's login PATH, its status and whole output sent back.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/clock.h"
#include "daemon/msg.h"
#include "json/json.h"

namespace dudave::daemon {

// The time limit of a command whose request names none.
inline constexpr std::chrono::milliseconds ExecDefaultTimeout{30'000};

// The arguments of the "exec" request.
struct ExecArgs {
  std::vector<std::string> argv;
  std::string cwd;
  int64_t timeoutMs = 0;
};

// Runs the request's argv to its end and answers with fields
// {"code","stderr","stdout"}, or "empty argv", "timeout" or the start
// error's text. `path` is the login PATH the command runs with.
//
// The reply's frame stays within `maxReply` bytes: a command whose output
// would make it larger has its process group killed and is answered
// "efbig", so that a flood can neither pin the daemon's memory nor cut the
// client's link at its queue limit.
//
// The program is started as `/bin/sh -c 'exec "$@"' _ argv...`, so the shell
// looks it up on `path` and no argument is ever read as shell syntax. It runs
// in expand(cwd), or the home directory without a cwd, as the leader of its
// own process group; at the time limit the whole group is killed. Blocks for
// the run: the caller gives each request a thread of its own.
Reply runExec(const ExecArgs& m, const std::string& path, int64_t maxReply, const Clock& clock = Clock::real());

}  // namespace dudave::daemon
