#include "cmd/serve.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/fd.h"
#include "base/path.h"
#include "cmd/entry.h"
#include "cmd/paths.h"
#include "daemon/daemon.h"
#include "daemon/keeper.h"
#include "daemon/upgrade.h"
#include "os/dirs.h"
#include "os/limits.h"
#include "os/signals.h"
#include "os/unixsock.h"
#include "os/userenv.h"

namespace dudave::cmd {

std::string lockPath() { return joinPath({sockDir(), "dudave.lock"}); }
std::string logPath() { return joinPath({sockDir(), "dudave.log"}); }

bool saidNotServing(int fd) {
  char b[sizeof daemon::NotServing];
  return ::recv(fd, b, sizeof b, MSG_DONTWAIT | MSG_PEEK) == sizeof b &&
         std::memcmp(b, daemon::NotServing, sizeof b) == 0;
}

std::string notServing() {
  return "the daemon cannot serve now: its worker keeps failing to start (see " + logPath() +
         "); the shells go on, try again later";
}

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
  daemon::Config cfg = daemon::defaultConfig();
  cfg.version = Version;
  cfg.hooksDir = kelmoDir();
  cfg.build = std::move(build);
  cfg.exe = exePath();
  cfg.lockFd = lockFd;
  return cfg;
}

std::shared_ptr<StopSignals> StopSignals::install() {
  auto self = std::make_shared<StopSignals>();
  // Without a thread for them the signals keep their default, which ends
  // the process: still a stop, if a ruder one.
  (void)os::onStopSignals([self] {
    std::shared_ptr<daemon::Daemon> d;
    {
      std::lock_guard lk(self->mu_);
      self->asked_ = true;
      d = self->d_.lock();
    }
    if (d) d->forceStop();
  });
  return self;
}

void StopSignals::forward(const std::shared_ptr<daemon::Daemon>& d) {
  bool asked;
  {
    std::lock_guard lk(mu_);
    d_ = d;
    asked = asked_;
  }
  if (asked) d->forceStop();
}

namespace {

// One line for the person who started us; an auto-started daemon writes
// nothing on its way up.
void say(const std::string& text) {
  std::string line = "dudave: " + text + "\n";
  (void)!::write(2, line.data(), line.size());
}

// "pid N" from the lock file that another daemon holds, as it wrote it.
std::string holder(int fd) {
  char buf[32] = {};
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  std::string pid(buf, n > 0 ? static_cast<size_t>(n) : 0);
  if (auto nl = pid.find('\n'); nl != std::string::npos) pid.resize(nl);
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return "pid unknown";
  return "pid " + pid;
}

}  // namespace

Status serve() {
  if (auto st = requireHome(); !st) return st;
  if (auto st = ownSockDir(); !st) return st;
  // Before any child: they get the limit we were started with.
  os::raiseFdLimit();

  // Close-on-exec like every descriptor: an upgrade hands the lock on through
  // a duplicate it makes inheritable on purpose. Never through a link: we
  // truncate and write this file.
  const std::string lp = lockPath();
  UniqueFd lock(::open(lp.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) return fail(sysError(errno, "open " + lp));
  // The lock decides who owns the directory; one that stays held belongs to
  // a live daemon (or one still stopping), and we give way to it: quietly
  // when a bridge started us, with its pid when a person did.
  const bool byHand = ::isatty(2) == 1;
  if (!lockWithin(lock.get(), std::chrono::seconds(3))) {
    if (byHand) say("another daemon (" + holder(lock.get()) + ") already serves " + sockPath());
    return {};
  }

  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(lock.get(), 0) == 0) (void)!::pwrite(lock.get(), pid.data(), pid.size(), 0);

  // Only the lock holder gets here, so a socket file left behind is a dead
  // daemon's.
  const std::string sp = sockPath();
  ::unlink(sp.c_str());
  daemon::removeUnreadStates(sockDir());
  auto listener = os::listenUnix(sp);
  if (!listener) return fail(listener.error());
  ::chmod(sp.c_str(), 0600);

  if (const std::string home = os::homeDir(); !home.empty()) (void)!::chdir(home.c_str());
  if (byHand)
    say("serving on " + sp + " (pid " + std::to_string(::getpid()) +
        "); Ctrl-C stops it and ends every shell, `dudave stop` only when none is left");

  // From here this process is the keeper: the worker it starts serves.
  // Where no worker can start at all, this process serves, as a daemon
  // without a keeper.
  Status st;
  auto kept = keep(lock.get(), listener->get());
  if (!kept) {
    st = fail(kept.error());
  } else if (!*kept) {
    // No thread runs yet, so every thread of the daemon inherits the
    // blocked signals.
    auto stops = StopSignals::install();
    auto d = daemon::Daemon::New(config(lock.get()));
    stops->forward(d);
    st = d->serve(std::move(*listener));
  }
  listener->reset();
  // The socket goes before the lock: once the lock is free a successor may
  // put its own socket at this path, and that one must stay.
  ::unlink(sp.c_str());
  lock.reset();
  return st;
}

}  // namespace dudave::cmd
