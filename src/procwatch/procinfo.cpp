#include "procwatch/procinfo.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace dudave::procwatch {

namespace {

bool isInterpreter(std::string_view comm) { return std::ranges::find(Interpreters, comm) != std::end(Interpreters); }

// The last path element of a script argument: trailing slashes dropped, then
// what follows the last "/"; "/" when only slashes were there.
std::string_view baseName(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  if (auto slash = p.rfind('/'); slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return p;
}

// Only the last extension counts, and only these: "app.test.js" is
// "app.test", "json.tool" and "run.sh" stay as they are.
std::string_view stripScriptExt(std::string_view base) {
  static constexpr std::string_view exts[] = {".js", ".mjs", ".cjs", ".py", ".ts"};
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return base;
  if (std::ranges::find(exts, base.substr(dot)) == std::end(exts)) return base;
  return base.substr(0, dot);
}

}  // namespace

Named displayName(std::string_view comm, std::span<const std::string> argv) {
  std::span<const std::string> rest = argv.empty() ? argv : argv.subspan(1);
  if (isInterpreter(comm)) {
    for (size_t i = 0; i < rest.size(); ++i) {
      const std::string& a = rest[i];
      if (a.empty() || a.front() == '-') continue;
      return Named{std::string(stripScriptExt(baseName(a))), {rest.begin() + i + 1, rest.end()}};
    }
  }
  return Named{std::string(comm), {rest.begin(), rest.end()}};
}

std::vector<std::string> splitCmdline(std::string_view rest) {
  std::vector<std::string> argv;
  while (!rest.empty() && rest.back() == '\0') rest.remove_suffix(1);
  for (;;) {
    auto nul = rest.find('\0');
    argv.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return argv;
}

Named name(int pid) { return NameFiles().read(pid); }

namespace {

// Whether an empty command line is what a process shows for good: it has no
// memory left (a zombie). A live process reads empty only while it execs,
// before the kernel has set up the new program's arguments (or, rarely, when
// it has emptied them itself: such a reading is taken once the wait is up).
bool emptyForGood(std::string_view stat) {
  std::string_view f[1];  // state
  return procfs::statFields(stat, f) >= 1 && (f[0] == "Z" || f[0] == "X");
}

constexpr int MaxMovingReads = 100;

}  // namespace

NameFiles::Reading NameFiles::readOnce(std::string& comm) {
  procfs::StatBuf before, after;
  std::string_view first = stat_.head(before);
  if (first.empty() || !cmdline_.read(buf_)) return Reading::Gone;
  // Read again after the command line: both stat lines agreeing brackets it.
  std::string_view last = stat_.head(after);
  if (last.empty()) return Reading::Gone;
  comm = procfs::trimSpace(procfs::statComm(last));
  if (procfs::statComm(first) != procfs::statComm(last)) return Reading::Moving;
  if (buf_.empty() && !emptyForGood(last)) return Reading::Moving;
  return Reading::Whole;
}

NameFiles::Reading NameFiles::readSettled(std::string& comm) {
  Reading r = readOnce(comm);
  for (int i = 1; r == Reading::Moving && i < MaxMovingReads; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    r = readOnce(comm);
  }
  return r;
}

Named NameFiles::read(int pid) {
  std::string comm;
  // Kept files answer for the process they were opened for; once it has
  // ended (and its pid may be another's) they are opened again.
  if (!stat_.isOpen() || readSettled(comm) == Reading::Gone) {
    stat_.open(pid, "stat");
    cmdline_.open(pid, "cmdline");
    if (readSettled(comm) == Reading::Gone) {
      // As a process that is gone: whatever could be read.
      procfs::StatBuf sb;
      comm = procfs::trimSpace(procfs::statComm(stat_.head(sb)));
      buf_.clear();
    }
  }
  return displayName(comm, splitCmdline(buf_));
}

std::string cwd(int pid) {
  std::string out;
  if (!procfs::readLinkInto(AT_FDCWD, procfs::PidPath(pid, "cwd").cStr(), out)) return "";
  return out;
}

int statParent(std::string_view stat) {
  std::string_view f[2];  // state, ppid
  if (procfs::statFields(stat, f) < 2) return 0;
  int ppid = 0;
  return procfs::parseDec(f[1], ppid) ? ppid : 0;
}

int parent(int pid) {
  procfs::StatBuf buf;
  return statParent(procfs::statHead(pid, buf));
}

std::vector<int> ancestors(int pid) {
  std::vector<int> out;
  procfs::StatBuf buf;
  while (pid > 1 && out.size() < 64) {
    out.push_back(pid);
    pid = statParent(procfs::statHead(pid, buf));
  }
  return out;
}

Inspection inspect(int pid, int fg) { return Inspection{cwd(pid), foreground(pid, fg, name)}; }

int peerPid(int fd) {
  int domain = 0;
  socklen_t len = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX) return 0;
  struct ucred cred {};
  len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return 0;
  return cred.pid;
}

}  // namespace dudave::procwatch
