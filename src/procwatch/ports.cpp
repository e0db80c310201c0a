#include "procwatch/ports.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "base/fd.h"
#include "procwatch/diag.h"
#include "procwatch/procfs.h"

namespace dudave::procwatch {

namespace {

// Longer lines cannot come from the kernel's tables; one ends the reading, as
// a reader with a bounded line buffer would.
constexpr size_t MaxTableLine = 64 * 1024;

bool isAgent(std::string_view name) { return std::ranges::find(AgentNames, name) != std::end(AgentNames); }

// One line of a TCP table: "sl local rem st tx:rx tr:when retrnsmt uid
// timeout inode ...", with state "0A" for a listening socket.
void tableLine(std::string_view line, ListenInodes& out) {
  std::string_view f[10];
  if (procfs::fields(line, f) < 10) return;
  if (f[3] != "0A") return;
  auto colon = f[1].find(':');
  if (colon == std::string_view::npos) return;
  uint16_t port = 0;
  uint64_t inode = 0;
  if (!procfs::parseHex(f[1].substr(colon + 1), port)) return;
  if (!procfs::parseDec(f[9], inode) || inode == 0) return;
  out[inode] = port;
}

}  // namespace

void listenInodes(std::string_view table, ListenInodes& out) {
  bool header = true;
  while (!table.empty()) {
    auto nl = table.find('\n');
    std::string_view line = table.substr(0, nl);
    if (line.size() > MaxTableLine) return;
    table.remove_prefix(nl == std::string_view::npos ? table.size() : nl + 1);
    if (header) {
      header = false;
      continue;
    }
    tableLine(line, out);
  }
}

std::optional<StatFields> statLine(std::string_view stat) {
  // After the name: state, ppid, pgrp, session, tty_nr, ...
  std::string_view f[5];
  if (procfs::statFields(stat, f) < 5) return std::nullopt;
  StatFields s;
  if (!procfs::parseDec(f[1], s.ppid)) s.ppid = 0;
  if (!procfs::parseDec(f[4], s.tty)) s.tty = 0;
  return s;
}

std::vector<int> kernelThreads() {
  std::vector<int> out;
  // Inside a pid namespace pid 2 is an ordinary process: only a kthreadd
  // (no parent, PF_KTHREAD in its flags) vouches for its children.
  constexpr unsigned long pfKthread = 0x00200000;
  procfs::StatBuf sb;
  std::string_view f[7];  // state, ppid, pgrp, session, tty, tpgid, flags
  unsigned long flags = 0;
  if (procfs::statFields(procfs::statHead(2, sb), f) < 7 || f[1] != "0" || !procfs::parseDec(f[6], flags) ||
      !(flags & pfKthread))
    return out;

  std::string buf;
  if (!procfs::readInto("/proc/2/task/2/children", buf)) return out;
  // Pids separated by spaces; read token by token, as the list is as long
  // as the host has kernel threads.
  std::string_view rest = buf;
  while (!rest.empty()) {
    size_t end = 0;
    while (end < rest.size() && !procfs::isSpace(rest[end])) ++end;
    int pid = 0;
    if (procfs::parseDec(rest.substr(0, end), pid)) out.push_back(pid);
    rest.remove_prefix(end == rest.size() ? end : end + 1);
  }
  std::ranges::sort(out);
  return out;
}

ProcTable::ProcTable(std::vector<ProcEntry> entries) : byPid_(std::move(entries)) {
  std::ranges::sort(byPid_, {}, &ProcEntry::pid);
  auto dup = std::ranges::unique(byPid_, {}, &ProcEntry::pid);
  byPid_.erase(dup.begin(), dup.end());
  byParent_.resize(byPid_.size());
  for (uint32_t i = 0; i < byParent_.size(); ++i) byParent_[i] = i;
  // byPid_ is sorted, so a stable sort by parent keeps children ascending.
  std::ranges::stable_sort(byParent_, {}, [&](uint32_t i) { return byPid_[i].ppid; });
}

const ProcEntry* ProcTable::find(int pid) const {
  auto it = std::ranges::lower_bound(byPid_, pid, {}, &ProcEntry::pid);
  return it != byPid_.end() && it->pid == pid ? &*it : nullptr;
}

std::span<const uint32_t> ProcTable::children(int pid) const {
  auto r = std::ranges::equal_range(byParent_, pid, {}, [&](uint32_t i) { return byPid_[i].ppid; });
  return {r.begin(), r.end()};
}

std::vector<int> members(int root, const ProcTable& table) {
  const auto& all = table.entries();
  std::vector<char> marked(all.size());
  const ProcEntry* rootEntry = table.find(root);
  if (rootEntry) marked[static_cast<size_t>(rootEntry - all.data())] = 1;

  // Breadth-first through the children: every descendant counts, however it
  // was started.
  std::vector<int> queue{root};
  for (size_t head = 0; head < queue.size(); ++head) {
    for (uint32_t c : table.children(queue[head])) {
      if (marked[c]) continue;
      marked[c] = 1;
      queue.push_back(all[c].pid);
    }
  }
  // Processes on the session's terminal count even when re-parented away.
  if (rootEntry && rootEntry->tty != 0) {
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i].tty == rootEntry->tty) marked[i] = 1;
  }

  std::vector<int> out;
  out.reserve(queue.size());
  if (!rootEntry) out.push_back(root);
  for (size_t i = 0; i < all.size(); ++i)
    if (marked[i]) out.push_back(all[i].pid);
  if (!rootEntry) std::ranges::inplace_merge(out, out.begin() + 1);
  return out;
}

std::vector<HeldSocket> heldSockets(int pid, const ListenInodes& inodes) {
  std::vector<HeldSocket> out;
  UniqueFd dir(procfs::openDir(procfs::PidPath(pid, "fd").cStr()));
  if (!dir) return out;
  static constexpr std::string_view prefix = "socket:[";
  procfs::scanDir(dir.get(), [&](std::string_view entry) {
    // Socket links are short ("socket:[<inode>]"); a target that fills this
    // buffer is some long path and not one.
    char target[64];
    ssize_t n = ::readlinkat(dir.get(), entry.data(), target, sizeof target);
    if (n <= 0 || static_cast<size_t>(n) == sizeof target) return;
    std::string_view t(target, static_cast<size_t>(n));
    if (!t.starts_with(prefix)) return;
    t.remove_prefix(prefix.size());
    if (t.ends_with(']')) t.remove_suffix(1);
    uint64_t inode = 0;
    int fd = 0;
    if (!procfs::parseDec(t, inode) || !procfs::parseDec(entry, fd)) return;
    if (inodes.contains(inode)) out.push_back(HeldSocket{fd, inode});
  });
  return out;
}

std::vector<uint16_t> socketPorts(int pid, const ListenInodes& inodes) {
  std::vector<uint16_t> out;
  for (const auto& h : heldSockets(pid, inodes)) out.push_back(inodes.at(h.inode));
  return out;
}

std::vector<Port> collect(const PortOwners& owners, const Namer& namer) {
  std::vector<Port> out;
  for (auto [port, pid] : owners) {
    Named n = namer(pid);
    if (isAgent(n.name)) continue;
    out.push_back(Port{port, std::move(n.name)});
  }
  return out;
}

ListenInodes listening(Diag& diag) {
  ListenInodes inodes;
  if (diag.listenBoth(inodes)) return inodes;
  std::string buf;
  for (auto [family, table] : {std::pair{AF_INET, "/proc/net/tcp"}, std::pair{AF_INET6, "/proc/net/tcp6"}})
    if (!diag.listenInodes(family, inodes) && procfs::readInto(table, buf)) listenInodes(buf, inodes);
  return inodes;
}

ListenInodes listening() {
  Diag diag;
  return listening(diag);
}

ProcTable processTable() {
  std::vector<int> kthreads = kernelThreads();
  std::vector<ProcEntry> entries;
  UniqueFd dir(procfs::openDir("/proc"));
  if (!dir) return ProcTable();
  entries.reserve(512);
  procfs::scanDir(dir.get(), [&](std::string_view entry) {
    int pid = 0;
    if (!procfs::parseDec(entry, pid) || std::ranges::binary_search(kthreads, pid)) return;
    procfs::StatBuf buf;
    if (auto s = statLine(procfs::statHead(pid, buf))) entries.push_back(ProcEntry{pid, s->ppid, s->tty});
  });
  return ProcTable(std::move(entries));
}

std::map<int, std::vector<Port>> listenPorts(std::span<const int> pids, const Namer& namer) {
  std::map<int, std::vector<Port>> result;
  // Nothing asked: the tables need not even be read.
  if (pids.empty()) return result;

  ListenInodes inodes = listening();
  if (inodes.empty()) return result;

  ProcTable table = processTable();
  for (int pid : pids) {
    // A pid below 1 names no session; as a root it would take in every
    // process on the host.
    if (pid < 1) continue;
    PortOwners owners;
    for (int m : members(pid, table))
      for (uint16_t port : socketPorts(m, inodes)) owners.try_emplace(port, m);
    if (owners.empty()) continue;
    auto ports = collect(owners, namer);
    if (!ports.empty()) result[pid] = std::move(ports);
  }
  return result;
}

std::map<int, std::vector<Port>> listenPorts(std::span<const int> pids) {
  return listenPorts(pids, [](int pid) { return name(pid); });
}

}  // namespace dudave::procwatch
