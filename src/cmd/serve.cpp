#include "cmd/serve.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "cmd/entry.h"
#include "cmd/paths.h"
#include "daemon/daemon.h"
#include "sys/dirs.h"
#include "sys/fd.h"
#include "sys/limits.h"
#include "sys/path.h"
#include "sys/signals.h"
#include "sys/unixsock.h"
#include "sys/userenv.h"

namespace dudave::cmd {

std::string lockPath() { return sys::joinPath({sockDir(), "dudave.lock"}); }
std::string logPath() { return sys::joinPath({sockDir(), "dudave.log"}); }

bool lockWithin(int fd, std::chrono::milliseconds d) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

daemon::Config config(int lockFd) { return config(lockFd, buildID()); }

daemon::Config config(int lockFd, std::string build) {
  daemon::Config cfg = daemon::DefaultConfig();
  cfg.Version = Version;
  cfg.HooksDir = kelmoDir();
  cfg.Build = std::move(build);
  cfg.Exe = exePath();
  cfg.LockFD = lockFd;
  return cfg;
}

Status serve() {
  if (auto st = requireHome(); !st) return st;
  if (auto st = ownSockDir(); !st) return st;
  // Before any child: they get the limit we were started with.
  sys::raiseFdLimit();

  // Close-on-exec like every descriptor: an upgrade hands the lock on through
  // a duplicate it makes inheritable on purpose. Never through a link: we
  // truncate and write this file.
  const std::string lp = lockPath();
  sys::UniqueFd lock(::open(lp.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) return fail(sysError(errno, "open " + lp));
  // The lock decides who owns the directory; one that stays held belongs to
  // a live daemon (or one still stopping), and we give way to it quietly.
  if (!lockWithin(lock.get(), std::chrono::seconds(3))) return {};

  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(lock.get(), 0) == 0) (void)!::pwrite(lock.get(), pid.data(), pid.size(), 0);

  // Only the lock holder gets here, so a socket file left behind is a dead
  // daemon's.
  const std::string sp = sockPath();
  ::unlink(sp.c_str());
  auto listener = sys::listenUnix(sp);
  if (!listener) return fail(listener.error());
  ::chmod(sp.c_str(), 0600);

  if (const std::string home = sys::homeDir(); !home.empty()) (void)!::chdir(home.c_str());

  Status st;
  {
    auto d = daemon::Daemon::New(config(lock.get()));
    // A polite stop (a service manager, a logout, Ctrl-C) is a forced stop:
    // the shells get their hang-up, and we still remove the socket and free
    // the lock below, ending with status 0. New has started no thread yet,
    // so every thread of the daemon inherits the blocked signals.
    std::weak_ptr<daemon::Daemon> weak = d;
    (void)sys::onStopSignals([weak] {
      if (auto dd = weak.lock()) dd->ForceStop();
    });
    st = d->Serve(std::move(*listener));
    // The socket goes before the lock: once the lock is free a successor may
    // put its own socket at this path, and that one must stay.
    ::unlink(sp.c_str());
    lock.reset();
  }
  return st;
}

}  // namespace dudave::cmd
