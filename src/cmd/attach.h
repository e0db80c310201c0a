// The commands' way to the daemon: connect, starting a daemon when none
// answers.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace dudave::cmd {

// Connects to the daemon's socket at `path`, trusting only one that our user
// made and a peer that runs as our user: what we send (keystrokes, URLs, tool
// calls) and receive (terminal output) must not go to or come from anyone
// else. A zero timeout waits as long as connect(2) does.
Result<UniqueFd> connectOwn(const std::string& path, std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

// Which environment a daemon that we start gets. Every later pane and
// command inherits it.
enum class StartEnv {
  // Ours as it is: `attach` runs in the user's own ssh session, and users
  // rely on what that carries.
  Ours,
  // What a login would have (os::loginEnvironment, without our browser
  // shim's directory on PATH): `mcp` runs inside one agent, whose keys and
  // settings must not reach every other pane.
  Login,
};

// A connection to the daemon's socket (checked as above), each connect
// waiting at most `connectTimeout` (0: as long as connect(2) does). When
// nothing answers, starts `dudave serve` with `env` and tries again every
// 50 ms for 3 s; whichever daemon wins the lock answers. Fails with the last
// connect error.
Result<UniqueFd> dial(StartEnv env = StartEnv::Ours,
                      std::chrono::milliseconds connectTimeout = std::chrono::milliseconds(0));

// Starts `dudave serve` detached from us: a session of its own, standard
// input from the null device, its output appended to dudave.log.
Status spawnServe(StartEnv env = StartEnv::Ours);

}  // namespace dudave::cmd
