// Listening TCP ports per terminal session: the host's listening sockets,
// the stat line of every process, and the descriptor links of the sessions'
// processes. Nothing fails outward and nothing is kept between
// calls; a process that ends during a call drops out of the result.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "procwatch/procinfo.h"

namespace dudave::procwatch {

// One listening port of a session, as the client receives it.
struct Port {
  int number = 0;       // local TCP port, 0 to 65535
  std::string process;  // display name of the process that holds the socket
};
inline bool operator==(const Port& a, const Port& b) { return a.number == b.number && a.process == b.process; }

// Display names of AI coding agents: their own ports are not the user's
// servers and are not reported.
inline constexpr std::string_view AgentNames[] = {"claude", "codex", "aider", "cursor-agent", "gemini",     "opencode",
                                                  "goose",  "amp",   "crush", "agy",          "antigravity"};

// For each session shell pid, its session's listening ports sorted by port,
// each once; a pid whose session listens on no reportable port has no entry.
// Empty when `pids` is empty or nothing on the host listens (then without
// reading a single process).
//
// A session's processes are the shell, all its descendants, and every
// process whose controlling terminal is the shell's (so a server left behind
// by an exited parent still counts). A port held by several of them is named
// after the lowest pid; a port whose namer is an agent is left out.
//
// One call takes the host's listening sockets once (from the socket
// diagnostics, or the /proc/net tables where those cannot answer) and reads
// the process table once, however many pids it is given: call it once per
// pass for all sessions.
std::map<int, std::vector<Port>> listenPorts(std::span<const int> pids);

// The display name of a pid; ListenPorts uses `name`.
using Namer = std::function<Named(int)>;
std::map<int, std::vector<Port>> listenPorts(std::span<const int> pids, const Namer& namer);

// --- The steps of ListenPorts, exposed for their tests. ---

// Socket inode to local port, of the listening sockets.
using ListenInodes = std::unordered_map<uint64_t, uint16_t>;

// Adds the listening sockets of one kernel TCP table (the content of
// /proc/net/tcp or /proc/net/tcp6) to `out`. The header line is skipped, as
// are lines that do not read; a line longer than 64 KiB ends the table.
void listenInodes(std::string_view table, ListenInodes& out);

struct StatFields {
  int ppid = 0;
  int tty = 0;  // controlling terminal's device number, 0 for none
};
// The parent pid and terminal of the content of a stat file; none when the
// line does not read.
std::optional<StatFields> statLine(std::string_view stat);

// The pids of the kernel threads (the children of kthreadd), sorted; empty
// when pid 2 is not kthreadd, as inside a pid namespace. None of them is ever
// a session's member: they have no terminal and descend from no user
// process. On a many-core host they are hundreds of the process table's
// entries, spared with one read of kthreadd's child list.
std::vector<int> kernelThreads();

struct ProcEntry {
  int pid = 0;
  int ppid = 0;
  int tty = 0;
};

// The parent and terminal of every process read in one scan, indexed once so
// that each session's members cost no further pass over the whole table
// than one comparison of terminals.
class ProcTable {
 public:
  ProcTable() = default;
  explicit ProcTable(std::vector<ProcEntry> entries);

  // The entry of `pid`, or null when its stat was not read.
  const ProcEntry* find(int pid) const;
  const std::vector<ProcEntry>& entries() const { return byPid_; }
  // Indices into entries() of the children of `pid`, ascending by pid.
  std::span<const uint32_t> children(int pid) const;

 private:
  std::vector<ProcEntry> byPid_;    // sorted by pid
  std::vector<uint32_t> byParent_;  // indices, sorted by (ppid, pid)
};

// The sorted pids that count as the session of `root`: the root, its
// descendants, and the processes on the root's terminal. A root missing
// from the table still gives itself.
std::vector<int> members(int root, const ProcTable& table);

// One listening socket among a process's descriptors.
struct HeldSocket {
  int fd = 0;          // the descriptor's number in that process
  uint64_t inode = 0;  // the socket's inode
  bool operator==(const HeldSocket&) const = default;
};
// The listening sockets that `pid` holds open, in the order found. Empty
// when its descriptors cannot be listed.
std::vector<HeldSocket> heldSockets(int pid, const ListenInodes& inodes);

// The ports of the listening sockets that `pid` holds open, in the order
// found (one port may appear more than once). Empty when its descriptors
// cannot be listed.
std::vector<uint16_t> socketPorts(int pid, const ListenInodes& inodes);

// The host's listening TCP sockets of both families: from the socket
// diagnostics, or from the family's /proc/net table where the kernel cannot
// give them so.
ListenInodes listening();

// The process table, read once, without the kernel threads.
ProcTable processTable();

// A session's ports and the member that names each.
using PortOwners = std::map<uint16_t, int>;

// The Port list of one session: by port, named by `namer`, agents left out.
std::vector<Port> collect(const PortOwners& owners, const Namer& namer);

}  // namespace dudave::procwatch
