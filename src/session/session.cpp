#include "session/session.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "session/env.h"
#include "session/impl.h"
#include "sys/afterunlock.h"
#include "sys/lookpath.h"
#include "sys/pty.h"
#include "sys/thread.h"
#include "sys/userenv.h"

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

int exitCode(int status) {
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

Session::Session(std::string key, int pid, int64_t startedAt)
    : key(std::move(key)), pid(pid), startedAt(startedAt), impl_(std::make_unique<Impl>()) {}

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
  const std::string shell = sys::loginShell();
  auto path = sys::lookPath(shell);
  if (!path) return fail(path.error());
  if (cols == 0 || rows == 0) {
    cols = 80;
    rows = 24;
  }
  sys::PtyOptions opts{*path, {shell, "-l"}, buildEnv(key, env, sys::environment()), dirOrHome(cwd), cols, rows};
  auto child = sys::startOnPty(opts);
  if (!child) return fail(child.error());
  int pid = child->pid;
  auto master = sys::PollFile::make(std::move(child->master));
  if (!master) {
    ::kill(pid, SIGKILL);
    reapNow(pid);
    return fail(master.error());
  }
  SessionPtr s(new Session(key, pid, nowMillis()));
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
  auto t = sys::startThread([this, self] { readLoop(self); });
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
    auto w = sys::startThread([this, self] { writeLoop(self); });
    if (w) writer = std::move(*w);
    else st = fail(w.error().wrap("start session: writer"));
  }
  if (st) {
    auto t = sys::startThread([this, self, onExit = std::move(onExit)] { watch(self, onExit); });
    if (t) watcher = std::move(*t);
    else st = fail(t.error().wrap("start session: exit watcher"));
  }
  if (!st) {
    // What did start ends by itself: the reader on the closed master, the
    // writer on the closed queue.
    master->close();
    in.close();
    readDone->fire();
  }
  return st;
}

void Session::Impl::readLoop(SessionPtr self) {
  std::shared_ptr<sys::Event> done;
  {
    std::lock_guard lk(mu);
    done = readDone;
  }
  std::unique_ptr<char[]> buf(new char[ReadChunk]);
  for (;;) {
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
      sys::AfterUnlock after;
      std::lock_guard lk(mu);
      ring.write({buf.get(), got});
      if (sink) sink(std::string(buf.get(), got));
    }
    if (stop) break;
  }
  done->fire();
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
  std::unique_lock lk(mu);
  // A shell that ended during a pause stays a zombie until the pause is
  // over, and the session stays alive meanwhile: an upgrade then hands it on
  // as alive, and the new program reaps the true status as the shell's
  // parent (the process is the same) while its reader drains the output
  // still in the terminal. Reaped here, the status would be lost to the new
  // program and the last output with it. A rollback resumes and lets us go on.
  unpaused.wait(lk, [&] { return !pausing; });
  reaped = true;
  if (r < 0) return -1;
  int status = 0;
  pid_t w;
  while ((w = ::wait4(pid, &status, 0, nullptr)) < 0 && errno == EINTR) {
  }
  return w < 0 ? -1 : exitCode(status);
}

void Session::Impl::watch(SessionPtr self, OnExit onExit) {
  int c = waitExit(self->pid);
  std::shared_ptr<sys::Event> done;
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
}

void Session::detach(const void* owner) {
  std::lock_guard lk(impl_->mu);
  if (impl_->owner != owner) return;
  impl_->owner = nullptr;
  impl_->sink = nullptr;
}

ExitState Session::exitState() {
  std::lock_guard lk(impl_->mu);
  return {impl_->alive, impl_->code};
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
