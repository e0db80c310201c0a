#include "os/killsession.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dudave::os {

namespace {

// The session id in /proc/PID/stat, the fourth field after the command's
// name in parentheses (which may itself hold spaces and parentheses); -1
// when it cannot be read, or for a process that has ended already (a
// zombie waits only for its reaping, which is its parent's business).
int liveSessionOf(const char* pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = 0;
  const char* p = std::strrchr(buf, ')');
  if (!p || p[1] != ' ' || p[2] == 'Z' || p[2] == 'X') return -1;
  for (int field = 0; field < 4; ++field) {
    p = std::strchr(p + 1, ' ');
    if (!p) return -1;
  }
  return std::atoi(p + 1);
}

// One pass over /proc; whether it found a member.
bool killPass(int proc, int sid) {
  bool found = false;
  ::lseek(proc, 0, SEEK_SET);
  alignas(dirent64) char buf[8192];
  ssize_t n;
  while ((n = ::getdents64(proc, buf, sizeof buf)) > 0) {
    for (ssize_t off = 0; off < n;) {
      const auto* d = reinterpret_cast<const dirent64*>(buf + off);
      off += d->d_reclen;
      const int pid = std::atoi(d->d_name);
      if (pid <= 0) continue;
      const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (liveSessionOf(d->d_name) == sid) {
        found = true;
        // Without pidfds (old kernels) by number, as a group kill would.
        if (pidFd >= 0) ::syscall(SYS_pidfd_send_signal, pidFd, SIGKILL, nullptr, 0);
        else ::kill(pid, SIGKILL);
      }
      if (pidFd >= 0) ::close(pidFd);
    }
  }
  return found;
}

}  // namespace

void killSession(int sid) {
  if (sid <= 1) return;
  int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return;
  // A pass that kills a member that had just forked may miss the child
  // (its number can sort before where the pass stands), and one killed may
  // not have ended yet; the next pass finds either.
  for (int pass = 0; pass < 16 && killPass(proc, sid); ++pass) {
  }
  ::close(proc);
}

}  // namespace dudave::os
