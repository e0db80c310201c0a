// The keeper: what `dudave serve` becomes once it holds the lock and the
// listener. It holds them, every session's terminal master and ring file,
// and nothing else; the worker it starts does all the serving. When the
// worker dies (a crash, an abort, the OOM killer, a kill -9), the shells
// keep their terminals here, their output waits in the terminal, the keeper
// reaps those that end (it is their subreaper) and writes their codes into
// their records, and starts the next worker, which takes everything back.
//
// It must not die, so it does as little as can be: one thread asleep in
// poll, no peer's bytes read, fixed tables made at start-up, no allocation
// after it except in posix_spawn's set-up of a new worker.
#include "daemon/keeper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "cmd/paths.h"
#include "cmd/serve.h"
#include "os/killsession.h"
#include "os/spawn.h"
#include "session/ring.h"
#include "session/session.h"

namespace dudave::cmd {

namespace {

using Clock = std::chrono::steady_clock;
using daemon::KeeperMsg;
using daemon::KeeperOp;

// Sessions held at once; a session beyond it lives as long as its worker.
constexpr int MaxKept = 4096;
// Workers that end before they serve, in a row, before the keeper waits
// CrashLoopPause between attempts; until then it waits twice as long after
// each such end, from RestartBase.
constexpr int CrashLoopLimit = 5;
constexpr auto RestartBase = std::chrono::milliseconds(100);
constexpr auto CrashLoopPause = std::chrono::seconds(60);
// Our own descriptors go above the worker's fixed ones, so that arranging
// them for its start never overwrites one with another.
constexpr int HighFd = 10;

struct Kept {
  int pid = 0;
  int64_t startedAt = 0;
  int master = -1;
  int ring = -1;
  session::Record* rec = nullptr;
};

void log(const char* fmt, auto... args) {
  char line[256];
  int n = std::snprintf(line, sizeof line, fmt, args...);
  if (n > 0) (void)!::write(2, line, std::min<size_t>(static_cast<size_t>(n), sizeof line - 1));
}

int high(int fd) {
  if (fd < 0) return -1;
  int h = ::fcntl(fd, F_DUPFD_CLOEXEC, HighFd);
  ::close(fd);
  return h;
}

class Keeper {
 public:
  Keeper(int lock, int listener, std::string exe)
      : lock_(high(lock)), listener_(high(listener)), exe_(std::move(exe)) {}

  // False when no worker could start at all, before anything was held.
  Result<bool> run() {
    if (lock_ < 0 || listener_ < 0) return fail(sysError(errno, "keeper"));
    // Shells whose worker died become our children, not init's: their
    // terminals are here, and so is the record their code goes to.
    // Without that (an emulator may refuse it) nobody could take them back
    // after a worker's death: the caller serves in one process instead.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
      log("dudave: keeper: cannot be the shells' subreaper (%s); serving in one process\n", std::strerror(errno));
      return false;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    sig_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sig_ < 0) return fail(sysError(errno, "keeper: signalfd"));

    for (;;) {
      if (!worker_ && !stopping_ && Clock::now() >= restartAt_) startWorker();
      if (cannotStart_ && !served_ && held() == 0) {
        // Not one worker ever ran (our program cannot be executed again
        // here: an emulator without the kernel's help, a file gone): the
        // caller serves in this process, as a daemon without a keeper.
        log("dudave: keeper: no worker can start; serving in one process (shells will not outlive a crash)\n");
        ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
        ::close(sig_);
        return false;
      }
      if (stopping_ && !worker_) break;
      int timeout = -1;
      if (!worker_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(restartAt_ - Clock::now()).count();
        timeout = static_cast<int>(std::max<int64_t>(left, 0) + 1);
      }
      // Between failed starts no one would take a client from the backlog
      // for a while (a minute in a crash loop): it hears so at once.
      const int refusing = !worker_ && quickEnds_ > 0 ? listener_ : -1;
      pollfd p[3] = {{sig_, POLLIN, 0}, {link_, POLLIN, 0}, {refusing, POLLIN, 0}};
      if (::poll(p, 3, timeout) < 0 && errno != EINTR) return fail(sysError(errno, "keeper: poll"));
      if (p[1].revents) readLink();
      if (p[0].revents & POLLIN) signals();
      if (p[2].revents & POLLIN) refuse();
    }
    for (auto& k : kept_) release(k);
    ::close(sig_);
    return true;
  }

  ~Keeper() {
    if (link_ >= 0) ::close(link_);
    ::close(listener_);
    // The lock is the caller's own descriptor's duplicate; the caller
    // releases its own after removing the socket.
    ::close(lock_);
    if (exeFd_ >= 0) ::close(exeFd_);
  }

 private:
  void startWorker() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
      log("dudave: keeper: socketpair: %s\n", std::strerror(errno));
      return noteEnd(false);
    }
    int mine = sv[0], theirs = high(sv[1]);
    // A session of its own: everything it starts that is not a shell (an
    // exec's command and whatever that started, a login shell asked for
    // its PATH) stays in it, and goes with it (killSession). Shells lead
    // sessions of their own, and so does what a user detaches from one.
    os::Spawn sp(os::SpawnGroup::NewSession);
    sp.dup2(listener_, daemon::WorkerListenerFd);
    sp.dup2(lock_, daemon::WorkerLockFd);
    sp.dup2(theirs, daemon::WorkerLinkFd);
    // The program the last worker ran, by its open file: after an upgrade
    // the new one, even when its path now names another file.
    if (exeFd_ >= 0) sp.dup2(exeFd_, daemon::WorkerExeFd);
    sp.closeFrom(exeFd_ >= 0 ? daemon::WorkerExeFd + 1 : daemon::WorkerExeFd);
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", daemon::WorkerExeFd);
    auto pid = sp.start(exeFd_ >= 0 ? std::string(path) : exe_, {"dudave", "serve", "--worker"}, nullptr);
    ::close(theirs);
    if (!pid) {
      ::close(mine);
      log("dudave: keeper: %s\n", pid.error().text.c_str());
      cannotStart_ = true;
      return noteEnd(false);
    }
    worker_ = *pid;
    ready_ = false;
    link_ = mine;
    // Every session held goes to the new worker, then the end of them. A
    // worker that dies meanwhile is seen at its SIGCHLD.
    for (auto& k : kept_) {
      if (k.master < 0) continue;
      if (k.rec && k.rec->dropped.load(std::memory_order_acquire)) {
        release(k);
        continue;
      }
      const int fds[2] = {k.master, k.ring};
      if (!daemon::sendKeeper(link_, KeeperMsg{KeeperOp::Held, k.pid, k.startedAt}, fds, 2)) break;
    }
    (void)daemon::sendKeeper(link_, KeeperMsg{KeeperOp::HeldEnd});
  }

  // The worker's records; what is left of a dead worker's is read before
  // its link is closed.
  void readLink() {
    if (link_ < 0) return;
    for (;;) {
      KeeperMsg m;
      int fds[2];
      int n = 0;
      auto r = daemon::recvKeeper(link_, m, fds, n, false);
      if (!r || !*r) {
        // The end, or nothing more for now; EAGAIN leaves the link open.
        if (!r && r.error().sys == EAGAIN) return;
        ::close(link_);
        link_ = -1;
        return;
      }
      if (m.op == KeeperOp::Keep && n == 2) {
        if (hold(m, fds[0], fds[1])) continue;
      } else if (m.op == KeeperOp::Forget) {
        for (auto& k : kept_)
          if (k.master >= 0 && k.pid == m.pid && k.startedAt == m.startedAt) release(k);
      } else if (m.op == KeeperOp::Ready) {
        ready_ = true;
        served_ = true;
        quickEnds_ = 0;
        if (n == 1) {
          if (exeFd_ >= 0) ::close(exeFd_);
          exeFd_ = high(fds[0]);
          n = 0;
        }
      }
      for (int i = 0; i < n; ++i) ::close(fds[i]);
    }
  }

  // Nothing is read: whatever the peer sent is dropped with the socket.
  // No worker accepts meanwhile, so the accept finds the connection poll saw.
  void refuse() {
    int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) return;
    (void)!::send(c, daemon::NotServing, sizeof daemon::NotServing, MSG_NOSIGNAL);
    ::close(c);
  }

  bool hold(const KeeperMsg& m, int master, int ring) {
    for (auto& k : kept_) {
      if (k.master >= 0) continue;
      k = Kept{m.pid, m.startedAt, master, ring, session::mapRecord(ring)};
      return true;
    }
    return false;
  }

  int held() const {
    int n = 0;
    for (auto& k : kept_) n += k.master >= 0;
    return n;
  }

  static void release(Kept& k) {
    if (k.master < 0) return;
    session::unmapRecord(k.rec);
    ::close(k.master);
    ::close(k.ring);
    k = Kept{};
  }

  void signals() {
    signalfd_siginfo si;
    while (::read(sig_, &si, sizeof si) == sizeof si) {
      if (si.ssi_signo == SIGTERM || si.ssi_signo == SIGINT) {
        // The worker stops as serve always has: every shell gets its
        // hang-up. Without one, closing the terminals gives it to them.
        stopping_ = true;
        if (worker_) ::kill(worker_, SIGTERM);
      }
    }
    // We are the subreaper: every orphan of the tree comes to us, and no
    // one else waits for our children, so everything that ended is reaped.
    int status;
    pid_t p;
    while ((p = ::waitpid(-1, &status, WNOHANG)) > 0) {
      if (p == worker_) {
        workerEnded(status);
        continue;
      }
      for (auto& k : kept_)
        if (k.master >= 0 && k.pid == p && k.rec && !k.rec->ended.load(std::memory_order_acquire))
          session::publishExit(*k.rec, session::exitCode(status));
    }
  }

  void workerEnded(int status) {
    const pid_t pid = worker_;
    worker_ = 0;
    readLink();
    if (link_ >= 0) ::close(link_);
    link_ = -1;
    // Its commands would run on with no one to read their output or keep
    // their time limit: they end, whether the worker died or the daemon
    // stops, and as our children now, we reap them.
    os::killSession(pid);
    // A worker that stopped of its own accord (idle, "shutdown", a polite
    // signal) ended the daemon.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      stopping_ = true;
      return;
    }
    if (stopping_) return;
    // What a start whose program could not be executed ends with.
    if (!ready_ && WIFEXITED(status) && WEXITSTATUS(status) == 127) cannotStart_ = true;
    if (WIFSIGNALED(status))
      log("dudave: worker %d killed by signal %d (%s)%s; starting another\n", pid, WTERMSIG(status),
          ::strsignal(WTERMSIG(status)), WCOREDUMP(status) ? ", core dumped" : "");
    else log("dudave: worker %d exited with status %d; starting another\n", pid, WEXITSTATUS(status));
    noteEnd(ready_);
  }

  // A worker that ended before it served counts towards the crash loop.
  void noteEnd(bool served) {
    if (served) {
      quickEnds_ = 0;
      delay_ = Clock::duration::zero();
      restartAt_ = Clock::now();
      return;
    }
    ++quickEnds_;
    if (quickEnds_ >= CrashLoopLimit) {
      delay_ = CrashLoopPause;
      log("dudave: worker keeps failing at start; next attempt in %d s (the shells go on)\n",
          static_cast<int>(CrashLoopPause.count()));
    } else {
      delay_ = RestartBase * (1 << (quickEnds_ - 1));
    }
    restartAt_ = Clock::now() + delay_;
  }

  int lock_, listener_;
  const std::string exe_;
  int sig_ = -1;
  int exeFd_ = -1;
  int link_ = -1;
  pid_t worker_ = 0;
  bool ready_ = false;
  bool stopping_ = false;
  int quickEnds_ = 0;
  bool served_ = false;
  bool cannotStart_ = false;
  Clock::duration delay_{};
  Clock::time_point restartAt_ = Clock::now();
  Kept kept_[MaxKept];
};

}  // namespace

Result<bool> keep(int lock, int listener) {
  const std::string exe = exePath();
  if (exe.empty()) return fail("keeper: no path to our own executable");
  int l = ::fcntl(lock, F_DUPFD_CLOEXEC, 3), s = ::fcntl(listener, F_DUPFD_CLOEXEC, 3);
  auto k = std::make_unique<Keeper>(l, s, exe);
  return k->run();
}

}  // namespace dudave::cmd
