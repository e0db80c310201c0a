#include "os/pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "os/spawn.h"

namespace dudave::os {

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

  // With a new session the child leads it before the file actions run, so
  // opening the slave without O_NOCTTY makes it the controlling terminal.
  Spawn s(SpawnGroup::NewSession);
  if (auto st = s.chdir(opts.dir); !st) return fail(st.error());
  s.open(0, name, O_RDWR);
  s.dup2(0, 1);
  s.dup2(0, 2);
  // Our own descriptors are close-on-exec, but what our parent left open
  // without that flag (a launcher's pipes, an ssh session's sockets) would
  // otherwise reach every shell.
  s.closeFrom(3);
  auto pid = s.start(opts.path, opts.argv, &opts.env);
  if (!pid) return fail(pid.error());
  return PtyChild{std::move(master), *pid};
}

}  // namespace dudave::os
