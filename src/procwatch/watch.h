// The process watch across passes. The daemon asks the same questions every
// 1.5 s all day while almost nothing changes; ListenPorts and Inspect answer
// each from nothing, reading the stat line of every process on the host.
// These keep what the last pass learnt and confirm it with a few reads, so
// that a pass costs what changed, not what the host runs; each answer is the
// one ListenPorts and Inspect would give at that moment.
#pragma once

#include <map>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/fd.h"
#include "procwatch/diag.h"
#include "procwatch/observe.h"
#include "procwatch/ports.h"
#include "procwatch/procfs.h"

namespace dudave::procwatch {

// What processes showed in earlier passes (display name, working directory),
// kept while they do not run. Each is read again once the process's CPU time
// has moved since the last pass that asked about it: it cannot have changed
// them itself without running. (A directory renamed or removed by another
// process while this one sleeps shows under its old name until it runs.)
// Within one pass a process is asked about once however many sessions or
// ports name it.
class ProcCache {
 public:
  // Brackets each pass. With `prune`, processes not asked about since the
  // last pruning pass are let go; a pass that asks about some sessions only
  // keeps what the others' processes showed.
  void beginPass() { ++pass_; }
  void endPass(bool prune = true);

  const Named& name(int pid);
  const std::string& cwd(int pid);

 private:
  struct Entry {
    uint32_t pass = 0;
    bool ran = true;  // unknown CPU time counts as having run
    uint64_t cpu = 0;
    bool named = false, placed = false;
    Named name;
    std::string cwd;
    NameFiles files;
  };
  Entry& asked(int pid);

  uint32_t pass_ = 0;
  uint32_t pruned_ = 0;  // the last pass that let processes go
  std::unordered_map<int, Entry> procs_;
};

// ListenPorts, pass after pass.
//
// What the last pass learnt: every session's processes (with parent and
// terminal), which of them hold which listening sockets at which descriptor,
// and the host's listening sockets. A pass then reads the listening sockets
// (one netlink dump) and the last pid the kernel handed out, and confirms:
//
//  - processes made since (the pids after the last one seen) join a session
//    when their parent is one of its processes or their terminal is its
//    terminal; one that holds a listening socket sends the pass to a full scan.
//    They are read only when they can change what is reported: when a socket
//    started listening, or when one of them may name a held port by a lower
//    pid (after the pids went round); until then they wait, however many;
//  - a socket that started listening since is looked for among the sessions'
//    processes only; one of theirs sends the pass to a full scan;
//  - each holder still holds its sockets (one link each) and it and its
//    ancestors up to the session's shell still read the same parent and
//    terminal (one kept-open stat each); a changed lineage sends the pass to a
//    full scan, a moved descriptor to a new listing of that holder's.
//
// The full scan is ListenPorts' own, and also the first pass, a pass with a
// different list of sessions, one after more new pids than a scan would cost,
// and every pass where /proc belongs to another pid namespace than ours.
//
// A socket handed over a Unix socket to a session's process that did not
// hold a listening socket is seen at the next full scan only: nothing on the
// host tells of it short of reading every process's descriptors.
class PortWatch {
 public:
  PortWatch();

  std::map<int, std::vector<Port>> pass(std::span<const int> pids);
  // The same, with the holders' names from the caller's cache, within one of
  // its passes.
  std::map<int, std::vector<Port>> pass(std::span<const int> pids, ProcCache& procs);

  // Whether the last pass read the whole process table.
  bool lastFull() const { return lastFull_; }
  // How many processes made since an earlier pass the last one read.
  size_t lastProbed() const { return lastProbed_; }
  // Whether the last pass met a socket that started listening since the
  // pass before it, anywhere on the host.
  bool lastFresh() const { return lastFresh_; }

 private:
  struct Member {
    int ppid = 0;
    int tty = 0;
    // Its CPU time when its descriptors were last listed: one that has not
    // run since cannot hold a socket that listened since.
    bool listed = false;
    uint64_t cpu = 0;
  };
  struct Root {
    int pid = 0;
    int tty = 0;
    std::unordered_map<int, Member> members;  // the root included
  };
  struct Holder {
    size_t root = 0;  // index into roots_
    int pid = 0;
    std::vector<HeldSocket> held;
    // The holder and its ancestors below the root (the holder alone when it
    // counts by its terminal only), each of which must keep its stat values.
    std::vector<int> lineage;
  };
  // A process of some lineage: its stat kept open, with the values it read.
  struct Kept {
    procfs::KeptFile stat;
    Member seen;
  };

  bool update(const ListenInodes& inodes, int lastPid);
  bool probeNew(const ListenInodes& inodes, int lastPid);
  bool confirm(const ListenInodes& inodes);
  void rebuild(std::span<const int> pids, const ListenInodes& inodes);
  bool watchLineage(const std::vector<int>& lineage, const ProcTable& table);
  std::map<int, std::vector<Port>> result(const ListenInodes& inodes, ProcCache& procs);
  void reset();
  int readLastPid();

  bool valid_ = false;
  bool lastFull_ = false;
  bool sameNs_ = true;  // /proc shows the pids of our own namespace
  int pidMax_ = 0;
  int lastPid_ = 0;     // the processes up to this pid have been met
  int seenPid_ = 0;     // the last pid at the last pass
  size_t pending_ = 0;  // pids handed out since lastPid_
  size_t lastProbed_ = 0;
  bool lastFresh_ = false;
  size_t tableSize_ = 0;  // processes at the last full scan
  size_t membersAtScan_ = 0;
  procfs::KeptFile lastPidFile_;
  Diag diag_;
  UniqueFd procDir_;       // /proc, for listing the new pids
  std::vector<int> pids_;  // the sessions as last asked
  std::vector<Root> roots_;
  std::vector<Holder> holders_;
  ListenInodes inodes_;
  std::unordered_map<int, Kept> lineage_;
  ProcCache names_;  // when no cache is given
};

// Observe, pass after pass: the ports from a PortWatch, and each shell's
// directory and foreground process from a ProcCache, so that an idle
// session costs one reading of its shell's CPU time.
//
// A session that is not to be looked at (Watched::look false) gets the
// directory and foreground process of the last pass that looked at it, and
// costs nothing; its ports are read as every session's. One never looked
// at is looked at anyway.
class Watch {
 public:
  std::vector<Observed> observe(std::span<const Watched> sessions);
  bool lastFull() const { return ports_.lastFull(); }

 private:
  struct Looked {
    std::string cwd;
    std::optional<Fg> fg;
    uint64_t pass = 0;  // the last pass that had this session
  };
  PortWatch ports_;
  ProcCache procs_;
  std::unordered_map<int, Looked> looked_;  // by shell pid
  uint64_t pass_ = 0;
};

}  // namespace dudave::procwatch
