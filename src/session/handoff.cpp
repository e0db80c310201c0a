// Carrying a session over to a new executable: stop its reader (Pause),
// capture it with an inheritable copy of its master (Snapshot), rebuild it
// in the new process (Restore), or carry on here when the upgrade is
// abandoned (Resume).
#include <signal.h>
#include <cerrno>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "session/impl.h"
#include "session/session.h"
#include "sys/thread.h"

namespace dudave::session {

Status Session::Pause() {
  auto& m = *impl_;
  std::shared_ptr<sys::Event> done;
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
  if (auto st = m.master->setReadDeadline(sys::PollFile::Clock::now()); !st) return fail(st.error().wrap("pause " + Key));
  if (!done->waitFor(std::chrono::seconds(2))) return fail("pause " + Key + ": reader did not stop");
  return {};
}

void Session::Resume() {
  auto& m = *impl_;
  {
    std::lock_guard lk(m.mu);
    if (!m.pausing) return;
    m.pausing = false;
    m.unpaused.notify_all();
    if (!m.alive || !m.master) return;
    m.readDone = std::make_shared<sys::Event>();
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

Status Session::Snapshot(session::State& out) {
  auto& m = *impl_;
  std::lock_guard lk(m.mu);
  out = session::State{Key, Pid, StartedAt, m.alive, m.code, -1, m.ring.Total(), m.ring.read(m.ring.Start())};
  if (!m.alive) return {};
  if (!m.master) return fail(sysError(EBADF, "dup"));
  auto fd = m.master->dup();
  if (!fd) return fail(fd.error());
  out.FD = *fd;
  return {};
}

SessionPtr Session::Restore(OnExit onExit, const session::State& st) {
  SessionPtr s(new Session(st.Key, st.Pid, st.StartedAt));
  auto& m = *s->impl_;
  m.ring.restore(st.Ring, st.Total);
  m.code = st.Code;
  auto dead = [&] {
    m.alive = false;
    m.reaped = true;  // nothing of ours to signal
    m.readDone->fire();
    m.in.close();
    return s;
  };
  if (!st.Alive || st.FD < 0) {
    if (st.FD >= 0) ::close(st.FD);
    return dead();
  }
  sys::UniqueFd fd(st.FD);
  // Only this process's copy stays open across a later exec when a new
  // capture asks for it.
  sys::setCloexec(fd.get(), true);
  auto master = sys::PollFile::make(std::move(fd));
  if (master) {
    m.master = std::move(*master);
    if (m.startThreads(s, std::move(onExit))) return s;
    // No threads: the shell goes on unwatched and unreaped, like a session
    // whose record had no descriptor.
    return dead();
  }
  // Without a master the shell cannot be served; hang it up and let the
  // watcher reap it and report its exit as usual.
  ::kill(-st.Pid, SIGHUP);
  m.readDone->fire();
  m.in.close();
  auto w = sys::startThread([&m, s, onExit = std::move(onExit)] { m.watch(s, onExit); });
  if (!w) return dead();
  m.watcher = std::move(*w);
  return s;
}

}  // namespace dudave::session
