#include "sys/pty.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "sys/limits.h"

namespace dudave::sys {

namespace {

// posix_spawn state that is released on every way out.
struct Spawn {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  Spawn() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~Spawn() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

std::vector<char*> cStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<PtyChild> startOnPty(const PtyOptions& opts) {
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return fail(sysError(errno, "open pty"));
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return fail(sysError(errno, "open pty"));
  char name[128];
  if (int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0) return fail(sysError(rc, "open pty"));
  struct winsize ws {};
  ws.ws_row = opts.rows;
  ws.ws_col = opts.cols;
  if (::ioctl(master.get(), TIOCSWINSZ, &ws) != 0) return fail(sysError(errno, "set pty size"));

  UniqueFd dirFd;
  if (!opts.dir.empty()) {
    dirFd = UniqueFd(::open(opts.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // Out of descriptors, the directory is fine: the error must say so.
    if (!dirFd) return fail(sysError(errno, (isShortage(errno) ? "open " : "chdir ") + opts.dir));
  }

  // posix_spawn runs the child without fork's copy of our threads' state:
  // everything it needs is prepared here. With SETSID the child leads a new
  // session before the file actions run, so opening the slave without
  // O_NOCTTY makes it the controlling terminal.
  Spawn s;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (dirFd) posix_spawn_file_actions_addfchdir_np(&s.actions, dirFd.get());
  posix_spawn_file_actions_addopen(&s.actions, 0, name, O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&s.actions, 0, 1);
  posix_spawn_file_actions_adddup2(&s.actions, 0, 2);
  // Our own descriptors are close-on-exec, but what our parent left open
  // without that flag (a launcher's pipes, an ssh session's sockets) would
  // otherwise reach every shell.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);

  auto argv = cStrings(opts.argv);
  auto envp = cStrings(opts.env);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, opts.path.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
  if (rc != 0) return fail(sysError(rc, "fork/exec " + opts.path));
  giveStartLimit(pid);
  return PtyChild{std::move(master), pid};
}

}  // namespace dudave::sys
