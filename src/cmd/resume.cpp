// The start of a program that an upgrade executed in place of the daemon:
// it takes the lock, the listener and the sessions over from the state file
// instead of making them.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/fd.h"
#include "base/thread.h"
#include "cmd/entry.h"
#include "cmd/paths.h"
#include "cmd/serve.h"
#include "daemon/daemon.h"
#include "daemon/keeper.h"
#include "daemon/upgrade.h"
#include "os/userenv.h"

namespace dudave::cmd {

namespace {

// A close-on-exec listener of our own from the inherited descriptor, which is
// closed: the upgrade made it inheritable for its exec only.
Result<UniqueFd> takeListener(int fd) {
  UniqueFd inherited(fd);
  int listening = 0;
  socklen_t len = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0) return fail(sysError(errno, "dudave.sock"));
  if (!listening) return fail("dudave.sock: not a listening socket");
  UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!own) return fail(sysError(errno, "dudave.sock"));
  return own;
}

}  // namespace

Status resume(const std::string& stateFile) {
  // First, before any thread: the exec brought SIGTERM and SIGINT in
  // blocked (the old program's threads block them), and a program that
  // never took them back would ignore every polite stop from now on.
  auto stops = StopSignals::install();
  // The client that asked for the upgrade reconnects at once, and its hello
  // waits for this executable's fingerprint and a login shell's PATH: both
  // are under way while the state is read and the sessions restored. (The
  // login shell inherits none of the descriptors handed over: a command is
  // started with its standard streams only. Its directory is the one the
  // exec kept.)
  auto early = daemon::EarlyPath::start();
  std::string build;
  auto hasher = startThread([&build] { build = buildID(); });
  // The thread writes `build`: it is joined on every way out of here.
  struct JoinAtExit {
    Result<std::thread>& t;
    ~JoinAtExit() {
      if (t && t->joinable()) t->join();
    }
  } joinAtExit{hasher};
  auto fingerprint = [&] {
    if (!hasher) return buildID();
    if (hasher->joinable()) hasher->join();
    return build;
  };

  auto st = daemon::loadState(stateFile);
  if (!st) return fail(st.error().wrap("resume"));

  // Held since the first daemon of this process took it; no gap, no pid to
  // rewrite. Close-on-exec again so that no child of ours inherits it (the
  // next upgrade duplicates it anew). Without it nothing may run: a second
  // daemon could take the directory over.
  UniqueFd lock(st->lock);
  if (st->lock < 0 || !setCloexec(lock.get(), true))
    return fail(sysError(st->lock < 0 ? EBADF : errno, "resume lock: dudave.lock"));

  auto listener = takeListener(st->listener);
  if (!listener) return fail(listener.error().wrap("resume listener"));

  // A worker's upgrade: the keeper is still our parent and keeps the
  // sessions, the socket and the lock beyond us.
  UniqueFd keeper(st->keeper);
  if (keeper) {
    setCloexec(keeper.get(), true);
    // The exec cleared the death signal the worker had asked for: we die
    // with the keeper, as the worker before the exec would have.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1) return fail("resume: no keeper");
  }

  if (const std::string home = os::homeDir(); !home.empty()) (void)!::chdir(home.c_str());

  const std::string sp = sockPath();
  Status served;
  {
    auto cfg = config(lock.get(), fingerprint());
    if (keeper) {
      cfg.keeperFd = keeper.get();
      cfg.pid = static_cast<int>(::getppid());
    }
    auto d = daemon::Daemon::resume(std::move(*st), std::move(cfg), std::move(early));
    stops->forward(d);
    if (keeper) daemon::tellReady(keeper.get());
    served = d->serve(std::move(*listener));
    // As serve: the socket goes before the lock is released. The keeper
    // removes it itself once it ends.
    if (!keeper) ::unlink(sp.c_str());
    lock.reset();
  }
  return served;
}

}  // namespace dudave::cmd
