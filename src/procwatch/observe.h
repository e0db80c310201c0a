// One pass of the process watch over all live sessions: what the periodic
// "proc" events and the session listing report for each.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "procwatch/ports.h"
#include "procwatch/procinfo.h"

namespace dudave::procwatch {

// A live session as the watch needs it.
struct Watched {
  int pid = 0;  // the session's shell
  int fg = 0;   // its terminal's foreground process group, 0 when unknown
  // Whether Watch looks at its directory and foreground process in this
  // pass; observe() always does.
  bool look = true;
};

// What a pass found for one session.
struct Observed {
  std::string cwd;          // the shell's working directory, "" when unreadable
  std::optional<Fg> fg;     // none when the shell itself is in the foreground
  std::vector<Port> ports;  // sorted by port; empty when none is reportable

  bool operator==(const Observed&) const = default;
};

// One ListenPorts for all sessions, then Inspect of each: the result holds
// one entry per element of `sessions`, in the same order, so the caller keeps
// its own keys beside them. Within the pass a process's name is read once,
// even when it both holds a port and is in the foreground.
std::vector<Observed> observe(std::span<const Watched> sessions);

}  // namespace dudave::procwatch
