// The worker: the daemon that serves, started by the keeper with the
// listener, the lock and the keeper's link, and given back every session
// the keeper holds. A worker started after another one died resumes their
// sessions as a program resumed by an upgrade does, from the keeper's
// descriptors and ring files: nothing is copied.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/fd.h"
#include "cmd/entry.h"
#include "cmd/paths.h"
#include "cmd/serve.h"
#include "daemon/daemon.h"
#include "daemon/keeper.h"
#include "daemon/upgrade.h"
#include "os/limits.h"
#include "os/userenv.h"
#include "session/ring.h"

namespace dudave::cmd {

namespace {

// The pid the lock file names: the keeper's.
int lockHolder(int lock) {
  char buf[32] = {};
  ssize_t n = ::pread(lock, buf, sizeof buf - 1, 0);
  return n > 0 ? std::atoi(buf) : 0;
}

// A record of what the keeper handed back, as an upgrade's state would
// carry it; the descriptors go with it.
bool heldSession(UniqueFd master, UniqueFd ring, session::Handoff& out) {
  UniqueFd probe(::fcntl(ring.get(), F_DUPFD_CLOEXEC, 3));
  if (!probe) return false;
  auto r = session::Ring::adopt(std::move(probe));
  if (!r) return false;
  const session::Record& rec = r->record();
  if (rec.dropped.load(std::memory_order_acquire)) return false;
  out.key = r->key();
  out.pid = rec.pid.load(std::memory_order_relaxed);
  out.startedAt = rec.startedAt.load(std::memory_order_relaxed);
  out.alive = rec.ended.load(std::memory_order_acquire) == 0;
  out.code = rec.code.load(std::memory_order_relaxed);
  out.total = r->total();
  out.fd = master.release();
  out.ringFd = ring.release();
  return true;
}

}  // namespace

Status work() {
  // Only the keeper's exec needed it.
  ::close(daemon::WorkerExeFd);
  // The keeper starts us with the limit it was started with, as every
  // program; we need as many descriptors as serve ever had.
  os::raiseFdLimit();
  // First, before any thread, as in serve: every thread inherits the
  // blocked stop signals.
  auto stops = StopSignals::install();
  UniqueFd listener(daemon::WorkerListenerFd);
  UniqueFd lock(daemon::WorkerLockFd);
  UniqueFd link(daemon::WorkerLinkFd);
  // We die with the keeper: it is the daemon as far as anyone knows, and a
  // kill of it must end the shells as a kill of the daemon always did.
  const int keeper = lockHolder(lock.get());
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (keeper <= 0 || ::getppid() != keeper) return fail("worker: no keeper");

  daemon::UpgradeState st;
  for (;;) {
    daemon::KeeperMsg m;
    int fds[2];
    int n = 0;
    auto r = daemon::recvKeeper(link.get(), m, fds, n, true);
    if (!r) return fail(r.error().wrap("worker"));
    if (!*r) return fail("worker: the keeper went away");
    UniqueFd a(n > 0 ? fds[0] : -1), b(n > 1 ? fds[1] : -1);
    if (m.op == daemon::KeeperOp::HeldEnd) break;
    if (m.op != daemon::KeeperOp::Held || n != 2) continue;
    session::Handoff h;
    if (heldSession(std::move(a), std::move(b), h)) {
      st.sessions.push_back(std::move(h));
    } else {
      // Forgotten, or not a ring at all: the keeper lets it go.
      (void)daemon::sendKeeper(link.get(), daemon::KeeperMsg{daemon::KeeperOp::Forget, m.pid, m.startedAt});
    }
  }

  // A worker before us may have died in the middle of an upgrade, its
  // state file written and never read; no other can be under way now.
  daemon::removeUnreadStates(sockDir());
  if (const std::string home = os::homeDir(); !home.empty()) (void)!::chdir(home.c_str());
  auto cfg = config(lock.get());
  cfg.keeperFd = link.get();
  cfg.pid = keeper;
  auto d = daemon::Daemon::resume(std::move(st), std::move(cfg));
  stops->forward(d);
  daemon::tellReady(link.get());
  // The socket stays: the keeper removes it when the daemon ends, and a
  // worker after us serves on it.
  return d->serve(std::move(listener));
}

}  // namespace dudave::cmd
