// Carrying a session over to a new executable: stop its reader (Pause),
// capture it with an inheritable copy of its master (Snapshot), rebuild it
// in the new process (Restore), or carry on here when the upgrade is
// abandoned (Resume).
#include "session/handoff.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "base/thread.h"
#include "os/faults.h"
#include "session/impl.h"
#include "session/session.h"

namespace dudave::session {

void Handoff::closeFd() {
  if (fd >= 0) ::close(fd);
  fd = -1;
  if (ringFd >= 0) ::close(ringFd);
  ringFd = -1;
}

Status Session::pause() {
  auto& m = *impl_;
  std::shared_ptr<Event> done;
  {
    std::lock_guard lk(m.mu);
    done = m.readDone;
    m.pausing = true;
    if (!m.alive) return {};
  }
  // A session restored without a usable master has no reader to stop.
  if (!m.master) return {};
  // The pending read fails at once and so does every later one: not a byte
  // more is consumed here, and the rest waits in the terminal for whoever
  // reads the master next.
  if (auto st = m.master->setReadDeadline(os::PollFile::Clock::now()); !st)
    return fail(st.error().wrap("pause " + key));
  // A fault armed by a test stands for a reader stuck past the limit.
  if (!done->waitFor(std::chrono::seconds(2)) || os::injectedFault(os::FaultPoint::Pause))
    return fail("pause " + key + ": reader did not stop");
  return {};
}

bool Session::exitHeld() {
  std::lock_guard lk(impl_->mu);
  return impl_->exitHeld;
}

void Session::resume() {
  auto& m = *impl_;
  // Input that a capture held flows again, the held bytes first.
  if (m.master) m.master->releaseWrites();
  m.in.release();
  {
    std::lock_guard lk(m.mu);
    if (!m.pausing) return;
    m.pausing = false;
    m.unpaused.notify_all();
    if (!m.alive || !m.master) return;
    m.readDone = std::make_shared<Event>();
  }
  std::lock_guard tl(m.threadMu);
  // A reader that outlived a failed Pause is still held off by the
  // deadline; the new one starts only after it has ended, so the master
  // never has two readers and no chunk is recorded out of order.
  if (m.reader.joinable()) m.reader.join();
  (void)m.master->clearReadDeadline();
  if (!m.startReaderLocked(shared_from_this())) {
    std::lock_guard lk(m.mu);
    m.readDone->fire();
  }
}

Status Session::snapshot(session::Handoff& out, bool shareRing) {
  auto& m = *impl_;
  // Input stops too, until Resume: what the shell has not been given yet
  // (a busy program reads nothing for a while) goes with the record instead
  // of with this process. A write the terminal holds up is cut where it is.
  bool writerStopped = true;
  if (m.master) {
    m.in.hold();
    m.master->holdWrites();
    writerStopped = m.in.waitIdle(std::chrono::seconds(2));
  }
  std::lock_guard lk(m.mu);
  const bool share = shareRing && m.ring.fd() >= 0;
  out = session::Handoff{
      key, pid, startedAt, m.alive, m.code, -1, m.ring.total(), share ? "" : m.ring.read(m.ring.start()), "", -1};
  if (share) {
    int rfd = ::fcntl(m.ring.fd(), F_DUPFD, 3);
    if (rfd < 0) return fail(sysError(errno, "dup ring"));
    out.ringFd = rfd;
  }
  if (!m.alive) return {};
  if (!m.master) return fail(sysError(EBADF, "dup"));
  if (!writerStopped) return fail("snapshot " + key + ": writer did not stop");
  out.input = m.in.pending();
  auto fd = m.master->dup();
  if (!fd) return fail(fd.error());
  out.fd = *fd;
  return {};
}

SessionPtr Session::restore(OnExit onExit, const session::Handoff& st) {
  // A ring handed over as its memory file is taken as it is; one that
  // cannot be mapped leaves its bytes unknown, and the session's stream
  // goes on from the record's total with nothing held before it.
  std::optional<Ring> shared;
  if (st.ringFd >= 0) {
    UniqueFd rfd(st.ringFd);
    setCloexec(rfd.get(), true);
    if (auto r = Ring::adopt(std::move(rfd))) shared = std::move(*r);
  }
  SessionPtr s(shared ? new Session(st.key, st.pid, st.startedAt, std::move(*shared))
                      : new Session(st.key, st.pid, st.startedAt));
  auto& m = *s->impl_;
  m.adoptedRing = shared.has_value();
  {
    std::lock_guard lk(m.mu);
    if (st.ringFd < 0) {
      m.ring.restore(st.ring, st.total);
    } else if (!shared) {
      m.ring.skipTo(st.total);
    }
    m.code = st.code;
    if (!st.alive) {
      m.ring.record().code.store(st.code, std::memory_order_relaxed);
      m.ring.record().ended.store(1, std::memory_order_release);
    }
  }
  // Under the lock: a reader may have started before the threads failed.
  auto dead = [&] {
    {
      std::lock_guard lk(m.mu);
      m.alive = false;
      m.reaped = true;  // nothing of ours to signal
      m.readDone->fire();
    }
    m.in.close();
    return s;
  };
  if (!st.alive || st.fd < 0) {
    if (st.fd >= 0) ::close(st.fd);
    return dead();
  }
  UniqueFd fd(st.fd);
  // Only this process's copy stays open across a later exec when a new
  // capture asks for it.
  setCloexec(fd.get(), true);
  auto master = os::PollFile::make(std::move(fd));
  if (master) {
    m.master = std::move(*master);
    // Ahead of anything typed from now on.
    m.in.requeue(st.input);
    if (m.startThreads(s, std::move(onExit))) return s;
    // No threads: the shell goes on unwatched and unreaped, like a session
    // whose record had no descriptor.
    return dead();
  }
  // Without a master the shell cannot be served; hang it up and let the
  // watcher reap it and report its exit as usual.
  ::kill(-st.pid, SIGHUP);
  {
    std::lock_guard lk(m.mu);
    m.readDone->fire();
  }
  m.in.close();
  auto w = startThread([&m, s, onExit = std::move(onExit)] { m.watch(s, onExit); });
  if (!w) return dead();
  m.watcher = std::move(*w);
  return s;
}

}  // namespace dudave::session
