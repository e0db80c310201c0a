// Process inspection from /proc alone: which program a terminal session runs
// in the foreground and under what name the user knows it, a process's
// working directory and parent, and the peer process of a Unix socket.
//
// Nothing here fails outward: an unreadable or vanished process gives empty
// values. Nothing is kept between calls but in a NameFiles, and every
// function may run on any number of threads at once.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "procwatch/procfs.h"

namespace dudave::procwatch {

// The foreground process of a session, as the client receives it.
struct Fg {
  int pid = 0;                    // the terminal's foreground process group (its leader's pid)
  std::string name;               // display name, "" when unreadable
  std::string cwd;                // working directory, "" when unreadable
  std::vector<std::string> args;  // what follows the program or script

  bool operator==(const Fg&) const = default;
};

// A display name and the arguments that follow what it names.
struct Named {
  std::string name;
  std::vector<std::string> args;
};

struct Inspection {
  std::string cwd;       // the shell's working directory, "" when unreadable
  std::optional<Fg> fg;  // none when the shell itself is in the foreground
};

// Short command names of script interpreters: a process running one is named
// after its script.
inline constexpr std::string_view Interpreters[] = {"node", "nodejs", "bun", "deno", "python", "python3"};

// `pid` is a session's shell, `fg` its terminal's foreground process group
// (0 when unknown). No record when fg < 1 or fg == pid; otherwise always a
// record, even for a group leader that can no longer be read.
Inspection inspect(int pid, int fg);

// The display name and arguments of a running process (see displayName).
// An unreadable process gives "" and no arguments.
Named name(int pid);

// The same reading through files kept open from one call to the next, for
// a caller that asks about the same process again and again. One object
// serves one thread.
//
// A reading is one moment of the process: its name and command line are
// read again while they disagree, as they do while it execs (the kernel
// gives it the new program's memory, then its name, and only then that
// program's arguments: a command line read in between is empty, or the old
// one beside the new name). An exec ends within microseconds of CPU time, so
// the reading waits for it, a millisecond at a time, up to a tenth of a
// second on a host too loaded to let it run; then it takes what it read.
class NameFiles {
 public:
  Named read(int pid);

 private:
  enum class Reading { Gone, Whole, Moving };
  Reading readOnce(std::string& comm);
  Reading readSettled(std::string& comm);
  procfs::KeptFile stat_, cmdline_;
  std::string buf_;
};

// Target of /proc/<pid>/cwd; "" on any error.
std::string cwd(int pid);

// The foreground record of Inspect, with the name of `fg` from `nameOf` and
// its directory from `cwdOf` (so that a pass that keeps what it read, or has
// read the name already, need not read it again): none when fg < 1 or
// fg == pid.
template <class NameOf, class CwdOf>
std::optional<Fg> foreground(int pid, int fg, NameOf&& nameOf, CwdOf&& cwdOf) {
  if (fg < 1 || fg == pid) return std::nullopt;
  Named n = nameOf(fg);
  return Fg{fg, std::move(n.name), cwdOf(fg), std::move(n.args)};
}
template <class NameOf>
std::optional<Fg> foreground(int pid, int fg, NameOf&& nameOf) {
  return foreground(pid, fg, nameOf, [](int p) { return cwd(p); });
}

// The naming rule on already-read values: `comm` is the short command name,
// `argv` the command line. A process whose comm is an interpreter is named
// after the first argument that is neither empty nor an option, as its last
// path element without a ".js", ".mjs", ".cjs", ".py" or ".ts" extension;
// its arguments are those after that one. Anything else is named `comm`,
// with every argument after the program.
Named displayName(std::string_view comm, std::span<const std::string> argv);

// The arguments of a cmdline file: trailing NULs dropped, then split at every
// NUL. Empty arguments stay; empty content is one empty string.
std::vector<std::string> splitCmdline(std::string_view content);

// Parent pid from /proc/<pid>/stat; 0 on any error.
int parent(int pid);

// The parent pid in the content of a stat file; 0 when it cannot be read.
// The command name in parentheses may itself hold spaces and ")".
int statParent(std::string_view stat);

// `pid`, its parent, grandparent and so on, nearest first; at most 64
// entries, never 1 or 0. The walk ends at the first pid below 2, including
// the 0 of an unreadable stat.
std::vector<int> ancestors(int pid);

// The pid of the peer of a connected Unix-domain socket, as the kernel
// recorded it at connect time; 0 for any other descriptor or on error.
int peerPid(int fd);

}  // namespace dudave::procwatch
