#include "procwatch/watch.h"

#include <unistd.h>

#include <algorithm>
#include <unordered_set>

namespace dudave::procwatch {

namespace {

// A lineage longer than this is no session's: the walk is cut rather than
// trusted.
constexpr size_t MaxLineage = 4096;

std::optional<StatFields> statOf(int pid) {
  procfs::StatBuf buf;
  return statLine(procfs::statHead(pid, buf));
}

// Whether `id` is a thread of another process rather than a process: both
// have a /proc/<id>, only a process is listed there, and only a process
// counts as a session's member.
bool isThread(int id) {
  std::string buf;
  if (!procfs::readInto(procfs::PidPath(id, "status").cStr(), buf)) return true;
  auto at = buf.find("\nTgid:");
  if (at == std::string::npos) return true;
  std::string_view rest = std::string_view(buf).substr(at + 6);
  rest = procfs::trimSpace(rest.substr(0, rest.find('\n')));
  int tgid = 0;
  return !procfs::parseDec(rest, tgid) || tgid != id;
}

int readInt(const char* path) {
  std::string buf;
  int v = 0;
  if (!procfs::readInto(path, buf) || !procfs::parseDec(procfs::trimSpace(buf), v)) return -1;
  return v;
}

}  // namespace

ProcCache::Entry& ProcCache::asked(int pid) {
  Entry& e = procs_[pid];
  if (e.pass != pass_) {
    e.pass = pass_;
    // Read before the values, so that a run between this reading and theirs
    // moves the next one.
    uint64_t cpu = 0;
    bool known = procfs::cpuTime(pid, cpu);
    if (!known || e.ran || cpu != e.cpu) e.named = e.placed = false;
    e.ran = !known;
    e.cpu = cpu;
  }
  return e;
}

const Named& ProcCache::name(int pid) {
  Entry& e = asked(pid);
  if (!e.named) {
    e.name = e.files.read(pid);
    e.named = true;
  }
  return e.name;
}

const std::string& ProcCache::cwd(int pid) {
  Entry& e = asked(pid);
  if (!e.placed) {
    e.cwd = procwatch::cwd(pid);
    e.placed = true;
  }
  return e.cwd;
}

void ProcCache::endPass(bool prune) {
  if (!prune) return;
  std::erase_if(procs_, [&](const auto& e) { return e.second.pass <= pruned_; });
  pruned_ = pass_;
}

PortWatch::PortWatch() {
  pidMax_ = readInt("/proc/sys/kernel/pid_max");
  lastPidFile_.open("/proc/sys/kernel/ns_last_pid");
  procDir_.reset(procfs::openDir("/proc"));
  // The last pid is our namespace's; /proc may be mounted for another, and
  // then the new pids cannot be told from it.
  char self[32];
  ssize_t n = ::readlink("/proc/self", self, sizeof self - 1);
  int shown = 0;
  sameNs_ = n > 0 && procfs::parseDec(std::string_view(self, static_cast<size_t>(n)), shown) && shown == ::getpid();
}

int PortWatch::readLastPid() {
  // A number and a line end: one read takes it whole.
  procfs::StatBuf buf;
  int v = 0;
  if (!procfs::parseDec(procfs::trimSpace(lastPidFile_.head(buf)), v)) return -1;
  return v;
}

void PortWatch::reset() {
  valid_ = false;
  pids_.clear();
  roots_.clear();
  holders_.clear();
  inodes_.clear();
  lineage_.clear();
}

std::map<int, std::vector<Port>> PortWatch::pass(std::span<const int> pids) {
  names_.beginPass();
  auto out = pass(pids, names_);
  names_.endPass();
  return out;
}

std::map<int, std::vector<Port>> PortWatch::pass(std::span<const int> pids, ProcCache& procs) {
  lastFull_ = false;
  if (pids.empty()) {
    reset();
    return {};
  }
  // Read before anything else: a process made during this pass has a later
  // pid and is looked at by the next one.
  int lastPid = readLastPid();
  ListenInodes inodes = listening(diag_);
  if (inodes.empty()) {
    // Nothing to hold: the next listener is found by a full scan.
    reset();
    return {};
  }
  lastProbed_ = 0;
  lastFresh_ = false;
  bool ok =
      valid_ && sameNs_ && lastPid > 0 && pidMax_ > 0 && std::ranges::equal(pids, pids_) && update(inodes, lastPid);
  if (!ok) {
    rebuild(pids, inodes);
    lastFull_ = true;
    lastPid_ = seenPid_ = lastPid;
    pending_ = 0;
  }
  auto out = result(inodes, procs);
  inodes_ = std::move(inodes);
  return out;
}

bool PortWatch::update(const ListenInodes& inodes, int lastPid) {
  if (lastPid > pidMax_) return false;
  // The pids handed out since the last pass, added up pass by pass: the
  // processes made since the last probe may go round pid_max more than once.
  pending_ += lastPid >= seenPid_ ? static_cast<size_t>(lastPid - seenPid_)
                                  : static_cast<size_t>(pidMax_ - 1 - seenPid_ + lastPid);
  seenPid_ = lastPid;

  // A socket that started listening since the last pass: if a session's
  // process holds it, the sessions change.
  bool fresh = std::ranges::any_of(inodes, [&](const auto& e) { return !inodes_.contains(e.first); });
  lastFresh_ = fresh;
  // New processes matter to what is reported only when one holds a
  // listening socket: a fresh one, or one it inherited from a holder, which
  // it then names if its pid is the lower. Without a fresh socket, and with
  // every pid handed out since the last probe above every holder's (no wrap
  // since, no holder from before one), they are left unread until
  // something listens anew: on a host that builds, thousands of processes
  // come and go between two slow beats of a quiet session.
  bool wrapped = lastPid < lastPid_ || pending_ != static_cast<size_t>(lastPid - lastPid_);
  bool above = std::ranges::all_of(holders_, [&](const Holder& h) { return h.pid <= lastPid_; });
  if (fresh || wrapped || !above) {
    if (pending_ >= static_cast<size_t>(pidMax_ - 1) || !probeNew(inodes, lastPid)) return false;
    lastPid_ = lastPid;
    pending_ = 0;
  }
  if (fresh) {
    ListenInodes added;
    for (const auto& [inode, port] : inodes)
      if (!inodes_.contains(inode)) added.emplace(inode, port);
    std::unordered_set<int> done;
    for (auto& r : roots_) {
      for (auto it = r.members.begin(); it != r.members.end();) {
        int pid = it->first;
        if (!done.insert(pid).second) {
          ++it;
          continue;
        }
        // Read before its descriptors, so that a run between the two
        // moves the next reading.
        uint64_t cpu = 0;
        bool known = procfs::cpuTime(pid, cpu);
        if (known && it->second.listed && cpu == it->second.cpu) {
          ++it;
          continue;
        }
        it->second.listed = known;
        it->second.cpu = cpu;
        if (!heldSockets(pid, added).empty()) return false;
        // A member that has ended leaves the table; a pid reused since
        // would have been met by probeNew.
        if (::access(procfs::PidPath(pid, "").cStr(), F_OK) != 0 && pid != r.pid) {
          it = r.members.erase(it);
          continue;
        }
        ++it;
      }
    }
  }
  if (!confirm(inodes)) return false;

  // Members that ended are pruned at the next full scan; a table that has
  // grown far past its last size (a build in a pane) is rebuilt.
  size_t members = 0;
  for (const auto& r : roots_) members += r.members.size();
  return members <= 4 * membersAtScan_ + 1024;
}

bool PortWatch::probeNew(const ListenInodes& inodes, int lastPid) {
  // The pids handed out since the last pass, in the order handed out: after
  // the last one up to pid_max, then from the bottom again after a wrap.
  size_t count = lastPid >= lastPid_ ? static_cast<size_t>(lastPid - lastPid_)
                                     : static_cast<size_t>(pidMax_ - 1 - lastPid_ + lastPid);
  // Past this many a full scan costs less.
  // Past this many a full scan costs less than looking each up; listed,
  // they cost what of them still runs, however many there were.
  const bool many = count > std::max<size_t>(1024, 2 * tableSize_);
  // A pid that was ours and has been handed out again: that process ended,
  // and a lineage or a holder may have changed with it.
  auto reused = [&](int id) {
    if (lineage_.contains(id)) return true;
    for (auto& r : roots_)
      if (id != r.pid) r.members.erase(id);
    return false;
  };
  // A new process joins the sessions whose member is its parent or whose
  // terminal is its terminal; false when it holds a listening socket (a
  // server started, or one handed to a forked child): that changes what is
  // reported.
  auto joined = [&](int id) {
    ++lastProbed_;
    auto st = statOf(id);
    if (!st) return true;
    bool thread = false, checked = false;
    for (auto& r : roots_) {
      bool joins = (r.tty != 0 && st->tty == r.tty) || r.members.contains(st->ppid);
      if (!joins) continue;
      if (!checked) {
        checked = true;
        thread = isThread(id);
      }
      if (thread) break;
      r.members[id] = Member{st->ppid, st->tty};
    }
    return !checked || thread || heldSockets(id, inodes).empty();
  };
  // The two runs of new pids, in the order handed out: after the last one
  // up to pid_max, then from the bottom again after a wrap.
  std::pair<int, int> runs[2] = {{lastPid_ + 1, std::min(pidMax_ - 1, lastPid_ + static_cast<int>(count))}, {1, 0}};
  if (lastPid < lastPid_) runs[1] = {1, lastPid};

  // On a busy host most of them have ended by now: past a few, the ones
  // still there are listed rather than each looked up.
  if (count > 16 && procDir_) {
    bool listed = true;
    for (auto [from, to] : runs) {
      if (from > to) continue;
      for (const auto& [pid, k] : lineage_)
        if (pid >= from && pid <= to) return false;
      for (auto& r : roots_)
        std::erase_if(r.members, [&](const auto& m) { return m.first != r.pid && m.first >= from && m.first <= to; });
      bool ok = true;
      listed = procfs::listPids(procDir_.get(), from, to, [&](int id) { ok = ok && joined(id); }) && listed;
      if (!ok) return false;
      if (!listed) break;
    }
    if (listed) return true;
    // Listed otherwise than this expects: each pid is looked up after all.
  }
  if (many) return false;
  for (auto [from, to] : runs)
    for (int id = from; id <= to; ++id)
      if (reused(id) || !joined(id)) return false;
  return true;
}

bool PortWatch::confirm(const ListenInodes& inodes) {
  for (auto& [pid, k] : lineage_) {
    procfs::StatBuf sb;
    auto st = statLine(k.stat.head(sb));
    if (!st || st->ppid != k.seen.ppid || st->tty != k.seen.tty) return false;
  }
  for (auto it = holders_.begin(); it != holders_.end();) {
    Holder& h = *it;
    std::erase_if(h.held, [&](const HeldSocket& s) { return !inodes.contains(s.inode); });
    bool same = true;
    for (const auto& s : h.held) {
      char want[48], got[48];
      int wn = std::snprintf(want, sizeof want, "socket:[%llu]", static_cast<unsigned long long>(s.inode));
      char path[96];
      std::snprintf(path, sizeof path, "/proc/%d/fd/%d", h.pid, s.fd);
      ssize_t n = ::readlink(path, got, sizeof got);
      if (n != wn || std::string_view(got, static_cast<size_t>(n)) != std::string_view(want, static_cast<size_t>(wn))) {
        same = false;
        break;
      }
    }
    // A descriptor moved or closed: list this holder's again. (It still
    // belongs to its session: its lineage was confirmed above.)
    if (!same) {
      auto held = heldSockets(h.pid, inodes);
      // A socket that still listens is held by another process, which may
      // be one of the sessions' made since the last probe: they are read
      // now, with the scan.
      bool let = std::ranges::any_of(h.held, [&](const HeldSocket& s) {
        return std::ranges::none_of(held, [&](const HeldSocket& t) { return t.inode == s.inode; });
      });
      if (let && pending_ > 0) return false;
      h.held = std::move(held);
    }
    if (h.held.empty()) {
      it = holders_.erase(it);
      continue;
    }
    ++it;
  }
  // Only the lineages of the remaining holders are watched from now on.
  std::unordered_set<int> keep;
  for (const auto& h : holders_) keep.insert(h.lineage.begin(), h.lineage.end());
  std::erase_if(lineage_, [&](const auto& e) { return !keep.contains(e.first); });
  return true;
}

bool PortWatch::watchLineage(const std::vector<int>& lineage, const ProcTable& table) {
  bool same = true;
  for (int pid : lineage) {
    if (lineage_.contains(pid)) continue;
    Kept k;
    k.stat.open(pid, "stat");
    procfs::StatBuf sb;
    auto st = statLine(k.stat.head(sb));
    const ProcEntry* e = table.find(pid);
    if (!st || !e || st->ppid != e->ppid || st->tty != e->tty) {
      same = false;
      continue;
    }
    k.seen = Member{st->ppid, st->tty};
    lineage_.emplace(pid, std::move(k));
  }
  return same;
}

void PortWatch::rebuild(std::span<const int> pids, const ListenInodes& inodes) {
  reset();
  pidMax_ = readInt("/proc/sys/kernel/pid_max");
  ProcTable table = processTable();
  tableSize_ = table.entries().size();
  pids_.assign(pids.begin(), pids.end());
  bool settled = true;
  membersAtScan_ = 0;
  for (int pid : pids) {
    Root r;
    r.pid = pid;
    // A pid below 1 names no session; as a root it would take in every
    // process on the host.
    if (pid >= 1) {
      const ProcEntry* re = table.find(pid);
      r.tty = re ? re->tty : 0;
      for (int m : members(pid, table)) {
        const ProcEntry* e = table.find(m);
        r.members[m] = e ? Member{e->ppid, e->tty} : Member{};
      }
    }
    membersAtScan_ += r.members.size();
    size_t idx = roots_.size();
    roots_.push_back(std::move(r));
    if (pid < 1) continue;

    std::vector<int> sorted;
    for (const auto& [m, _] : roots_[idx].members) sorted.push_back(m);
    std::ranges::sort(sorted);
    for (int m : sorted) {
      Member& mm = roots_[idx].members[m];
      mm.listed = procfs::cpuTime(m, mm.cpu);
      auto held = heldSockets(m, inodes);
      if (held.empty()) continue;
      Holder h{idx, m, std::move(held), {}};
      // Up the parents to the root; a holder that does not descend from it
      // counts by its terminal, which it must keep.
      for (int p = m; p != pid;) {
        if (h.lineage.size() >= MaxLineage || p <= 1) {
          h.lineage = {m};
          break;
        }
        h.lineage.push_back(p);
        const ProcEntry* e = table.find(p);
        if (!e) {
          h.lineage = {m};
          break;
        }
        p = e->ppid;
      }
      // A lineage that already reads otherwise than the table changed
      // during the scan: the next pass scans again.
      if (!watchLineage(h.lineage, table)) settled = false;
      holders_.push_back(std::move(h));
    }
  }
  valid_ = settled;
}

std::map<int, std::vector<Port>> PortWatch::result(const ListenInodes& inodes, ProcCache& procs) {
  std::map<int, std::vector<Port>> out;
  std::vector<PortOwners> owners(roots_.size());
  // The lowest pid among the holders of a port names it, as in ListenPorts.
  for (const auto& h : holders_)
    for (const auto& s : h.held) {
      auto port = inodes.at(s.inode);
      auto [it, added] = owners[h.root].try_emplace(port, h.pid);
      if (!added && h.pid < it->second) it->second = h.pid;
    }
  auto namer = [&](int pid) { return procs.name(pid); };
  for (size_t i = 0; i < roots_.size(); ++i) {
    if (owners[i].empty()) continue;
    auto ports = collect(owners[i], namer);
    if (!ports.empty()) out[roots_[i].pid] = std::move(ports);
  }
  return out;
}

std::vector<Observed> Watch::observe(std::span<const Watched> sessions) {
  std::vector<int> pids;
  pids.reserve(sessions.size());
  for (const auto& s : sessions) pids.push_back(s.pid);
  procs_.beginPass();
  auto ports = ports_.pass(pids, procs_);

  std::vector<Observed> out;
  out.reserve(sessions.size());
  bool all = true;
  // Kept in place from pass to pass: a quiet beat allocates no record.
  ++pass_;
  for (const auto& s : sessions) {
    Observed o;
    auto [last, met] = looked_.try_emplace(s.pid);
    Looked& l = last->second;
    if (s.look || met) {
      l.cwd = procs_.cwd(s.pid);
      l.fg = foreground(
          s.pid, s.fg, [&](int p) { return procs_.name(p); }, [&](int p) { return procs_.cwd(p); });
    } else {
      all = false;
    }
    l.pass = pass_;
    o.cwd = l.cwd;
    o.fg = l.fg;
    if (auto it = ports.find(s.pid); it != ports.end()) o.ports = it->second;
    out.push_back(std::move(o));
  }
  std::erase_if(looked_, [&](const auto& e) { return e.second.pass != pass_; });
  // The processes of sessions not looked at are kept until a pass looks at
  // every session: they are asked about again when their session is.
  procs_.endPass(all);
  return out;
}

}  // namespace dudave::procwatch
