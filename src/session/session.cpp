#include "session/session.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/afterunlock.h"
#include "base/thread.h"
#include "os/lookpath.h"
#include "os/pty.h"
#include "os/userenv.h"
#include "session/env.h"
#include "session/impl.h"

namespace dudave::session {

namespace {

int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void reapNow(int pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Doorbell& activityBell() {
  // Never destroyed: session threads may still ring it while the process
  // ends.
  static Doorbell* bell = new Doorbell;
  return *bell;
}

uint64_t Session::activity() const { return impl_->activity.load(); }

int64_t Session::outputTotal() {
  std::lock_guard lk(impl_->mu);
  return impl_->ring.total();
}

int exitCode(int status) {
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

Session::Session(std::string key, int pid, int64_t startedAt) : Session(key, pid, startedAt, Ring(RingSize, key)) {}

Session::Session(std::string key, int pid, int64_t startedAt, Ring ring)
    : key(std::move(key)), pid(pid), startedAt(startedAt), impl_(std::make_unique<Impl>(std::move(ring))) {
  Record& r = impl_->ring.record();
  r.pid.store(pid, std::memory_order_relaxed);
  r.startedAt.store(startedAt, std::memory_order_relaxed);
}

Session::~Session() {
  // Every thread of ours has dropped its reference by now, so they are at
  // their very end; but the last reference may have been dropped on one of
  // them, which cannot join itself.
  auto me = std::this_thread::get_id();
  for (std::thread* t : {&impl_->reader, &impl_->writer, &impl_->watcher}) {
    if (!t->joinable()) continue;
    if (t->get_id() == me) {
      t->detach();
    } else {
      t->join();
    }
  }
}

Result<SessionPtr> Session::start(const std::string& key, const std::string& cwd, uint16_t cols, uint16_t rows,
                                  const std::map<std::string, std::string>& env, OnExit onExit) {
  const std::string shell = os::loginShell();
  auto path = os::lookPath(shell);
  if (!path) return fail(path.error());
  if (cols == 0 || rows == 0) {
    cols = 80;
    rows = 24;
  }
  // Before the shell, which would otherwise have to be taken back.
  auto ring = Ring::make(RingSize, key);
  if (!ring) return fail(ring.error());
  os::PtyOptions opts{*path, {shell, "-l"}, buildEnv(key, env, os::environment()), dirOrHome(cwd), cols, rows};
  auto child = os::startOnPty(opts);
  if (!child) return fail(child.error());
  int pid = child->pid;
  auto master = os::PollFile::make(std::move(child->master));
  if (!master) {
    ::kill(pid, SIGKILL);
    reapNow(pid);
    return fail(master.error());
  }
  SessionPtr s(new Session(key, pid, nowMillis(), std::move(*ring)));
  s->impl_->master = std::move(*master);
  if (auto st = s->impl_->startThreads(s, std::move(onExit)); !st) {
    // The watcher is the last thread started, so nobody else reaps it.
    ::kill(pid, SIGKILL);
    reapNow(pid);
    return fail(st.error());
  }
  return s;
}

Status Session::Impl::startReaderLocked(const SessionPtr& self) {
  auto t = startThread([this, self] { readLoop(self); });
  if (!t) return fail(t.error());
  reader = std::move(*t);
  return {};
}

Status Session::Impl::startThreads(const SessionPtr& self, OnExit onExit) {
  Status st;
  {
    std::lock_guard tl(threadMu);
    if (auto r = startReaderLocked(self); !r) st = fail(r.error().wrap("start session: reader"));
  }
  if (st) {
    auto w = startThread([this, self] { writeLoop(self); });
    if (w) writer = std::move(*w);
    else st = fail(w.error().wrap("start session: writer"));
  }
  if (st) {
    auto t = startThread([this, self, onExit = std::move(onExit)] { watch(self, onExit); });
    if (t) watcher = std::move(*t);
    else st = fail(t.error().wrap("start session: exit watcher"));
  }
  if (!st) {
    // What did start ends by itself: the reader on the closed master, the
    // writer on the closed queue.
    master->close();
    in.close();
    std::lock_guard lk(mu);
    readDone->fire();
  }
  return st;
}

void Session::Impl::readLoop(SessionPtr self) {
  std::shared_ptr<Event> done;
  {
    std::lock_guard lk(mu);
    done = readDone;
  }
  std::unique_ptr<char[]> buf(new char[ReadChunk]);
  // Whether a viewer was left behind by the last chunk: only then does a
  // read need the lock before it.
  bool behind = false;
  for (;;) {
    waitForViewer();
    if (behind) {
      // A viewer skipped on a pane that then went quiet would wait for the
      // next output to be reopened: while one is behind, the reader looks
      // up from the terminal now and then to reopen it once it has room.
      AfterUnlock after;
      std::unique_lock lk(mu);
      behind = catchUpLocked();
      const bool waitShort = behind && !pausing;
      lk.unlock();
      if (waitShort && !master->waitReadable(std::chrono::milliseconds(100))) continue;
    }
    auto n = master->read(buf.get(), ReadChunk);
    // The end of the terminal (every process closed the slave), Kill, or the
    // deadline of Pause.
    if (!n || *n == 0) break;
    size_t got = *n;
    // Output in bulk (a build scrolling) comes out of the terminal a few KiB
    // per read. What is already waiting joins this chunk, so that a burst
    // costs one frame, one wake-up of the connection's writer and one socket
    // write per 32 KiB rather than per read. A keystroke's echo is small and
    // goes on at once.
    bool stop = false;
    while (got >= BulkRead && ReadChunk - got >= BulkRead) {
      int waiting = 0;
      if (!master->ioctl(FIONREAD, &waiting) || waiting <= 0) break;
      auto m = master->read(buf.get() + got, ReadChunk - got);
      if (!m || *m == 0) {
        stop = true;  // delivered first, as with any read that ends the loop
        break;
      }
      got += *m;
    }
    {
      // The sink only queues under the lock; the socket write it puts off
      // runs on this thread once the lock is released.
      AfterUnlock after;
      std::lock_guard lk(mu);
      const int64_t at = ring.total();
      ring.write({buf.get(), got});
      modes.feed({buf.get(), got});
      if (sink) sink(std::string(buf.get(), got));
      behind = feedViewersLocked({buf.get(), got}, at);
    }
    markActive();
    if (stop) break;
  }
  done->fire();
}

bool Session::Impl::feedViewersLocked(std::string_view chunk, int64_t at) {
  for (auto& [owner, slot] : viewers) {
    if (slot.behind) continue;
    if (slot.v.room()) {
      slot.v.sink(std::string(chunk));
    } else {
      slot.behind = true;
      slot.missedFrom = at;
    }
  }
  return catchUpLocked();
}

bool Session::Impl::catchUpLocked() {
  bool behind = false;
  for (auto& [owner, slot] : viewers) {
    if (!slot.behind) continue;
    if (!slot.v.room()) {
      behind = true;
      continue;
    }
    auto r = ring.replay(slot.missedFrom);
    slot.behind = false;
    // From the very start of a ring that has wrapped, the replay begins
    // later than asked without saying so: the viewer must start afresh.
    slot.v.reopen(std::move(r.data), r.from, r.reset || r.from != slot.missedFrom);
  }
  return behind;
}

void Session::Impl::waitForViewer() {
  // Nothing paces the pane (the application alone, or nobody): no lock
  // before the read.
  if (!paced.load(std::memory_order_acquire)) return;
  for (;;) {
    std::vector<Gate> gates;
    {
      std::lock_guard lk(mu);
      // A pause must find the reader at its read, whose deadline stops it.
      if (pausing) return;
      // The pane goes at the pace of its fastest sink: the application's
      // own attachment, which is cut and replays rather than slowing the
      // program, never waits; a viewer waits only when it is alone or every
      // other viewer waits too, so a stopped one never holds up the rest.
      if (sink) {
        if (!gate) return;
        gates.push_back(gate);
      }
      // A viewer that is being skipped paces nothing while another keeps
      // up; its gate, which cuts a link that takes nothing for a while, is
      // asked only when every viewer is behind.
      const bool anyKeepsUp = std::ranges::any_of(viewers, [](auto& e) { return !e.second.behind; });
      for (auto& [owner, slot] : viewers) {
        if (!slot.v.gate) return;
        if (!anyKeepsUp || !slot.behind) gates.push_back(slot.v.gate);
      }
    }
    if (gates.empty()) return;
    // In slices, so that a gate cleared or replaced meanwhile (the viewer
    // left, another attached) and a pause are seen.
    if (gates.size() == 1) {
      if (gates[0](std::chrono::milliseconds(100))) return;
      continue;
    }
    for (int i = 0; i < 10; ++i) {
      for (auto& g : gates)
        if (g(std::chrono::milliseconds(0))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

void Session::Impl::writeLoop(SessionPtr self) {
  while (auto data = in.pop()) {
    // After a failed write the rest is discarded until the session dies.
    if (inputFailed) {
      in.done();
      continue;
    }
    size_t written = 0;
    auto st = master->writeAll(*data, &written);
    // Held for a handoff: the rest goes back to the head of the queue,
    // where the capture finds it.
    if (!st && st.error().kind == ErrorKind::Held) {
      in.requeue(data->substr(written));
      continue;
    }
    if (!st) inputFailed = true;
    in.done();
  }
}

int Session::Impl::waitExit(int pid) {
  // Wait without reaping, then reap under the lock: while the zombie exists
  // its pid and process group cannot be reused, so Kill (which checks
  // `reaped` under the same lock) never signals someone else's processes.
  siginfo_t si{};
  int r;
  while ((r = ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT)) < 0 && errno == EINTR) {
  }
  // A shell that an earlier worker started is not our child: when that
  // worker died, the keeper (its subreaper) became the shell's parent. The
  // keeper reaps it and publishes its code in the session's record.
  Record* kept = nullptr;
  if (r < 0 && errno == ECHILD) {
    {
      std::lock_guard lk(mu);
      // Only a ring handed over as its file can have a keeper.
      if (adoptedRing) kept = &ring.record();  // the mapping never moves
    }
    if (kept) awaitExit(*kept);
  }
  std::unique_lock lk(mu);
  // A shell that ended during a pause stays a zombie until the pause is
  // over, and the session stays alive meanwhile: an upgrade then hands it on
  // as alive, and the new program reaps the true status as the shell's
  // parent (the process is the same) while its reader drains the output
  // still in the terminal. Reaped here, the status would be lost to the new
  // program and the last output with it. A rollback resumes and lets us go on.
  exitHeld = pausing;
  unpaused.wait(lk, [&]() REQUIRES(mu) { return !pausing; });
  exitHeld = false;
  reaped = true;
  if (kept) return kept->code.load(std::memory_order_relaxed);
  if (r < 0) return -1;
  int status = 0;
  pid_t w;
  while ((w = ::wait4(pid, &status, 0, nullptr)) < 0 && errno == EINTR) {
  }
  return w < 0 ? -1 : exitCode(status);
}

void Session::Impl::watch(SessionPtr self, OnExit onExit) {
  int c = waitExit(self->pid);
  std::shared_ptr<Event> done;
  {
    std::lock_guard lk(mu);
    done = readDone;  // Resume may have replaced it
  }
  // Let the reader take the shell's last words into the ring first; a
  // background process that keeps the terminal open does not hold us up.
  done->waitFor(std::chrono::milliseconds(200));
  {
    std::lock_guard lk(mu);
    alive = false;
    code = c;
    // The code first: whoever finds `ended` set reads the right one.
    ring.record().code.store(c, std::memory_order_relaxed);
    ring.record().ended.store(1, std::memory_order_release);
  }
  in.close();
  if (onExit) onExit(self);
}

void Session::write(std::string data) {
  {
    std::lock_guard lk(impl_->mu);
    // The watcher clears `alive` under this lock before it closes the queue;
    // input that passes here after that is dropped by the closed queue.
    if (!impl_->alive) return;
  }
  impl_->markActive();
  // What the terminal takes at once is written on this thread (a keystroke
  // costs no hand-off to the writer); the rest waits in the queue.
  impl_->in.push(std::move(data), [&](std::string_view d) -> size_t {
    if (impl_->inputFailed) return d.size();
    auto n = impl_->master->tryWrite(d);
    if (n) return *n;
    impl_->inputFailed = true;
    return d.size();
  });
}

void Session::attach(const void* owner, int64_t since, const AttachFn& attach) {
  std::lock_guard lk(impl_->mu);
  auto r = impl_->ring.replay(since);
  Sink s = attach(std::move(r.data), r.from, r.reset);
  impl_->owner = owner;
  impl_->sink = std::move(s);
  impl_->gate = nullptr;
  impl_->notePacedLocked();
}

void Session::attachViewer(const void* owner, int64_t since, const ViewerAttachFn& attach) {
  std::lock_guard lk(impl_->mu);
  auto r = impl_->ring.replay(since);
  Viewer v = attach(std::move(r.data), r.from, r.reset);
  impl_->viewers[owner] = Impl::ViewerSlot{std::move(v)};
  impl_->notePacedLocked();
}

void Session::setGate(const void* owner, Gate gate) {
  std::lock_guard lk(impl_->mu);
  if (impl_->owner == owner) impl_->gate = std::move(gate);
  impl_->notePacedLocked();
}

// Called by an attach's reply under the session's lock, which the header
// cannot name: it lives in the session's hidden part.
TermModes Session::modesLocked() const NO_THREAD_SAFETY_ANALYSIS { return impl_->modes.modes(); }

void Session::detach(const void* owner) {
  std::lock_guard lk(impl_->mu);
  impl_->viewers.erase(owner);
  if (impl_->owner == owner) {
    impl_->owner = nullptr;
    impl_->sink = nullptr;
    impl_->gate = nullptr;
  }
  impl_->notePacedLocked();
}

ExitState Session::exitState() {
  std::lock_guard lk(impl_->mu);
  return {impl_->alive, impl_->code};
}

// The ring's file is made with the session and never replaced, which the
// analysis cannot know of a field the lock guards.
int Session::ringFd() const NO_THREAD_SAFETY_ANALYSIS { return impl_->ring.fd(); }

UniqueFd Session::masterCopy() {
  if (!impl_->master) return UniqueFd();
  auto fd = impl_->master->dup();
  if (!fd) return UniqueFd();
  UniqueFd own(*fd);
  setCloexec(own.get(), true);
  return own;
}

// The record lives in the ring's file, which never moves.
void Session::markDropped() NO_THREAD_SAFETY_ANALYSIS {
  impl_->ring.record().dropped.store(1, std::memory_order_release);
}

int Session::foregroundPgrp() {
  if (!impl_->master) return 0;
  pid_t pg = 0;
  if (!impl_->master->ioctl(TIOCGPGRP, &pg)) return 0;
  return pg;
}

std::pair<uint16_t, uint16_t> Session::size() {
  if (!impl_->master) return {0, 0};
  struct winsize ws {};
  if (!impl_->master->ioctl(TIOCGWINSZ, &ws)) return {0, 0};
  return {ws.ws_col, ws.ws_row};
}

void Session::resize(uint16_t cols, uint16_t rows) {
  if (cols == 0 || rows == 0 || !impl_->master) return;
  struct winsize ws {};
  ws.ws_row = rows;
  ws.ws_col = cols;
  (void)impl_->master->ioctl(TIOCSWINSZ, &ws);
  // The terminal signals on a change only; a redraw is wanted regardless.
  if (int pg = foregroundPgrp(); pg > 0) ::kill(-pg, SIGWINCH);
}

void Session::kill() {
  {
    std::lock_guard lk(impl_->mu);
    if (!impl_->reaped) {
      if (int pg = foregroundPgrp(); pg > 0) ::kill(-pg, SIGHUP);
      ::kill(-pid, SIGHUP);
    }
  }
  // Wakes the reader and the writer; the number is released once both have
  // let go of it.
  if (impl_->master) impl_->master->close();
}

}  // namespace dudave::session
