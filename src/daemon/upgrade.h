// Live upgrade: the daemon becomes a new program in its own process. It hands
// over its listener, its lock and every session through a state file and
// executes the new program, which rebuilds the daemon around them; when
// anything fails before the replacement, the old daemon undoes what it did
// and serves on.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "os/process.h"
#include "session/handoff.h"

namespace dudave::daemon {

// How long a candidate executable may take to list its capabilities.
inline constexpr std::chrono::milliseconds TargetCheckLimit{5'000};
// How long the upgrade waits for its reply to reach the client.
inline constexpr std::chrono::milliseconds UpgradeDrainLimit{2'000};

// What the state file carries to the new program. The descriptors are open
// without close-on-exec in the process that executes it.
struct UpgradeState {
  int listener = -1;
  int lock = -1;
  std::vector<session::Handoff> sessions;
  // The last bridge number given out. The new program goes on from it, so
  // that an answer meant for a bridge of the old one never reaches a new
  // bridge that took its number. Absent in older files: 0.
  uint32_t nextMcp = 0;
  // Commands (exec requests, probes) still running: the exec keeps them as
  // children of the new program, which reaps them, killing each at the end
  // of its time limit. Their requests stay unanswered: the link that asked
  // is gone.
  std::vector<os::RunningChild> children;
  // The link to the keeper, for a worker's upgrade; -1 (and absent) when
  // the daemon runs alone.
  int keeper = -1;
};

// Whether the executable can be upgraded to: run with the one argument
// "capabilities" for at most TargetCheckLimit, its output must hold the word
// "upgrade". Errors: "target PATH: CAUSE" when it cannot be run, fails or is
// killed; "target PATH does not support upgrade" otherwise.
Status checkTarget(const std::string& exe, const Clock& clock = Clock::real());

// An inheritable duplicate of the listening socket; "not a socket listener"
// for a negative descriptor.
Result<int> dupListener(int listener);

// Writes the record into a new "upgrade-*.json" (0600, exclusive) in `dir`,
// which is made (0700) when missing: compact JSON and a newline. Returns the
// file's path; on any failure nothing is left behind.
Result<std::string> writeState(const std::string& dir, const UpgradeState& st);

// Reads the state file and removes it at once, whether it could be read or
// not: a state file serves one start only. Member names match without regard
// to case; members that name no field are ignored.
Result<UpgradeState> loadState(const std::string& path);

// Removes every state file in `dir` that no program read: its daemon died
// between writing it and the new program's first read. Called only by the
// holder of the lock before it serves, when no upgrade can be under way, so
// that a state file never outlives its upgrade.
void removeUnreadStates(const std::string& dir);

// The record's text as writeState writes it, and back.
std::string encodeState(const UpgradeState& st);
Result<UpgradeState> decodeState(std::string_view text);

}  // namespace dudave::daemon
