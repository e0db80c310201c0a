// Starting a program with posix_spawn, the one way this daemon starts
// programs: posix_spawn runs none of our code between its fork and its exec,
// so nothing a thread of ours holds (a lock, the allocator) can be caught
// half-way in the child.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace dudave::os {

// How the new program stands apart from our own process group.
enum class SpawnGroup {
  // Leader of a new session: no controlling terminal until it opens one.
  NewSession,
  // Leader of a new process group in our session, so that a kill of the
  // group reaches everything it started.
  NewProcessGroup,
};

// posix_spawn's attribute and file-action objects, released on every way
// out. Every program starts with default signal dispositions and an empty
// signal mask: we ignore SIGPIPE and block signals on some threads, and a
// program must inherit neither. The file actions run in the order they are
// added; the first that cannot be recorded fails the start.
class Spawn {
 public:
  explicit Spawn(SpawnGroup group);
  ~Spawn();
  Spawn(const Spawn&) = delete;
  Spawn& operator=(const Spawn&) = delete;

  // The program starts in `dir` (empty keeps ours). The directory is opened
  // here, so that a missing or unusable one fails with "chdir DIR: ..." and
  // not as a failure of the program; out of descriptors it fails with
  // "open DIR: ...", as the directory is not at fault.
  Status chdir(const std::string& dir);
  void open(int fd, const char* path, int flags);
  void dup2(int from, int to);
  // Closes every descriptor from `lowest` up: descriptors a parent left us
  // without close-on-exec, or that an upgrade made inheritable for its own
  // exec, must not reach the program.
  void closeFrom(int lowest);

  // Starts `path` with `argv` (argv[0] included) and `env` ("NAME=value"
  // entries; null means our own environment). With `searchPath` a path
  // without "/" is looked up on our PATH. The program gets the descriptor
  // limit we were started with (see raiseFdLimit). Returns the child's pid,
  // which the caller reaps; fails with "fork/exec PATH: ...".
  Result<pid_t> start(const std::string& path, const std::vector<std::string>& argv,
                      const std::vector<std::string>* env, bool searchPath = false);

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  int err_ = 0;   // the first failed set-up call's error number
  UniqueFd dir_;  // held until the program has started
};

}  // namespace dudave::os
