#include "procwatch/procinfo.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>

#include "procwatch/procfs.h"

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

Named name(int pid) {
  std::string buf;
  std::string comm;
  if (procfs::readInto(procfs::PidPath(pid, "comm").cStr(), buf)) comm = procfs::trimSpace(buf);

  if (!procfs::readInto(procfs::PidPath(pid, "cmdline").cStr(), buf)) buf.clear();
  return displayName(comm, splitCmdline(buf));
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
