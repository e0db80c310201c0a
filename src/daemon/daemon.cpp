#include "daemon/daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "base/path.h"
#include "base/thread.h"
#include "daemon/client.h"
#include "daemon/conn.h"
#include "daemon/hello.h"
#include "daemon/keeper.h"
#include "os/limits.h"
#include "os/unixsock.h"
#include "wire/wire.h"

namespace dudave::daemon {

std::shared_ptr<Daemon> Daemon::New(Config cfg) { return std::shared_ptr<Daemon>(new Daemon(std::move(cfg))); }

Daemon::Daemon(Config cfg)
    : cfg_(std::move(cfg)),
      hooks_(hooks::Store::newStore(cfg_.hooksDir.empty() ? "" : joinPath({cfg_.hooksDir, "dudave"}))),
      timers_(*cfg_.clock) {
  hooks_->clock = cfg_.clock;
}

// A tailer left running would poll (and trim) on after its daemon.
Daemon::~Daemon() { endTail(); }

void Daemon::stop() { done_.fire(); }

namespace {

// Only the daemon's own user (or root) may speak to it. The socket directory
// is 0700 already; this is the second lock on the door.
bool peerAllowed(int fd) {
  auto cred = os::peerCred(fd);
  return cred && (cred->uid == ::getuid() || cred->uid == 0);
}

// The pause before accepting again when the system is out of descriptors or
// memory: long enough not to spin, short enough that the user hardly waits
// once something was freed.
constexpr auto AcceptBackoff = std::chrono::milliseconds(100);

}  // namespace

Status Daemon::serve(UniqueFd listener) {
  // Accepting never blocks: the loop waits in poll and takes a connection
  // only where an upgrade's hold can see it (acceptOne).
  if (!setNonblock(listener.get(), true)) return fail(sysError(errno, "listener"));
  {
    std::lock_guard lk(mu_);
    listener_ = listener.get();
  }
  auto idle = startThread([this] { idleLoop(); });
  if (!idle) return fail(idle.error());
  // Closing the listener under a blocked accept would let its number be
  // reused; shutting it down wakes accept instead, and the descriptor is
  // closed once the loop is over.
  auto closer = startThread([this, fd = listener.get()] {
    done_.wait();
    ::shutdown(fd, SHUT_RDWR);
    // A loop that waits at an upgrade's hold is let go: the daemon is over.
    std::lock_guard g(acceptMu_);
    acceptCv_.notify_all();
  });
  if (!closer) {
    done_.fire();
    idle->join();
    return fail(closer.error());
  }

  Error acceptErr;
  for (;;) {
    if (done_.fired()) break;
    os::waitAcceptable(listener.get(), done_.fd());
    auto sock = acceptOne(listener.get());
    if (sock && !*sock) continue;  // nothing there, held, or stopping
    if (!sock) {
      if (done_.fired()) break;
      // Out of descriptors or memory is a passing state, and ending here
      // would end every shell: wait for something to be freed (a
      // connection that never says hello is closed at its deadline).
      if (os::isShortage(sock.error().sys)) {
        done_.waitFor(*cfg_.clock, AcceptBackoff);
        continue;
      }
      acceptErr = sock.error();
      break;
    }
    // Refused before a byte is read.
    if (!peerAllowed(sock->get())) continue;
    // Without a thread the connection is closed (the lambda owns it) and
    // the peer may try again; accepting goes on.
    if (!startDetached([self = shared_from_this(), s = std::move(*sock)]() mutable { self->handle(std::move(s)); }))
      done_.waitFor(*cfg_.clock, AcceptBackoff);
  }

  bool stopped = done_.fired();
  // Whatever ended accepting, the daemon is over now; end the watchers.
  done_.fire();
  idle->join();
  closer->join();
  // No trim may be cut short by the process ending.
  endTail();
  {
    std::lock_guard lk(mu_);
    listener_ = -1;
  }
  if (stopped) return {};
  return fail(acceptErr);
}

Result<UniqueFd> Daemon::acceptOne(int listener) {
  std::unique_lock g(acceptMu_);
  // Under the gate's lock, so that once holdAcceptingLocked has returned not
  // one more connection is taken: they wait in the backlog.
  acceptCv_.wait(g, [&]() REQUIRES(acceptMu_) { return !acceptHeld_ || done_.fired(); });
  if (done_.fired()) return UniqueFd();
  return os::acceptNow(listener);
}

void Daemon::holdAcceptingLocked() {
  std::lock_guard g(acceptMu_);
  acceptHeld_ = true;
}

void Daemon::releaseAcceptingLocked() {
  std::lock_guard g(acceptMu_);
  acceptHeld_ = false;
  acceptCv_.notify_all();
}

void Daemon::idleLoop() {
  auto tick = std::max(cfg_.idleTimeout / 10, Duration(10));
  bool wasIdle = false;
  const Clock& clock = *cfg_.clock;
  Clock::TimePoint idleSince{};
  for (;;) {
    // Asked for before the look, so that a client attaching after it rings.
    attached_.arm();
    std::shared_ptr<Client> attached;
    {
      std::lock_guard lk(mu_);
      attached = client_;
    }
    // While a client is attached the daemon is not idle, and nothing is to
    // be looked at before that client goes: no tick wakes an attached
    // daemon for nothing.
    if (attached) {
      attached_.disarm();
      if (waitGone(attached->stop)) {
        wasIdle = false;
        continue;
      }
    }
    attached.reset();
    if (idleTick(clock.deadOf(tick))) return;
    attached_.disarm();
    auto now = clock.now();
    bool idle;
    {
      std::lock_guard lk(mu_);
      idle = sessions_.empty() && !client_;
    }
    if (!idle) {
      wasIdle = false;
    } else if (!wasIdle) {
      wasIdle = true;
      idleSince = now;
    } else if (now - idleSince >= cfg_.idleTimeout) {
      stop();
      return;
    }
  }
}

bool Daemon::idleTick(Clock::TimePoint until) {
  const Clock& clock = *cfg_.clock;
  if (done_.fd() < 0 || attached_.fd() < 0) return done_.waitUntil(clock, until);
  for (;;) {
    auto moved = clock.nextMove(until);
    pollfd p[3] = {{done_.fd(), POLLIN, 0}, {attached_.fd(), POLLIN, 0}, {moved ? moved->fd() : -1, POLLIN, 0}};
    int r = ::poll(p, 3, clock.pollMillis(until));
    if (r < 0 && errno == EINTR) continue;
    if (done_.fired()) return true;
    if ((r > 0 && (p[1].revents & POLLIN)) || clock.now() >= until) return false;
  }
}

bool Daemon::waitGone(const Event& clientStop) {
  const Clock& clock = *cfg_.clock;
  if (done_.fd() < 0 || clientStop.fd() < 0) return false;
  while (!done_.fired() && !clientStop.fired()) {
    // A clock moved by hand counts this among its waiters, and each move
    // sends the loop back to its ticks, which then count as they did
    // before a client came.
    auto moved = clock.nextMove(Clock::TimePoint::max());
    pollfd p[3] = {{done_.fd(), POLLIN, 0}, {clientStop.fd(), POLLIN, 0}, {moved ? moved->fd() : -1, POLLIN, 0}};
    if (::poll(p, 3, -1) < 0 && errno != EINTR) return false;
    if (p[2].revents & POLLIN) return false;
  }
  return !done_.fired();
}

const Daemon::Role Daemon::Roles[] = {
    {"client", &Daemon::serveClient},  // client.cpp
    {"mcp", &Daemon::serveMcp},        // mcp.cpp
    {"open", &Daemon::serveOpen},      // open.cpp
    {"status", &Daemon::serveStatus},  // status.cpp
    {"viewer", &Daemon::serveViewer},  // viewer.cpp
};

void Daemon::handle(UniqueFd sock) {
  auto made = Conn::newConn(std::move(sock), cfg_.maxQueueBytes, cfg_.maxBacklogBytes);
  if (!made) return;
  auto conn = *made;
  // A peer that never says hello holds a descriptor and a thread; at the
  // deadline its connection is shut, which ends the read below. Without a
  // timer the connection is refused rather than left unbounded.
  auto helloDone = std::make_shared<std::atomic<bool>>(false);
  auto deadline = timers_.after(cfg_.helloTimeout, [weak = std::weak_ptr<Conn>(conn), helloDone] {
    if (helloDone->load()) return;
    if (auto c = weak.lock()) c->close();
  });
  if (!deadline) {
    conn->close();
    return;
  }
  // This one reader serves the connection for its whole life, so bytes that
  // arrived behind the hello are not lost.
  os::BufReader reader(conn->fd());
  auto f = wire::read(reader);
  helloDone->store(true);
  // An attached daemon's timer thread sleeps until it has something to do,
  // not until the deadline of a hello that came long ago.
  timers_.cancel(*deadline);
  if (!f || f->type != wire::TypeJson) {
    conn->close();
    return;
  }
  auto m = decodeMsg(f->payload);
  if (!m || m->op != "hello") {
    conn->close();
    return;
  }
  if (m->protocol != Protocol) {
    conn->sendFrame(resErr(m->id, "protocol"));
    conn->shutdown();
    return;
  }
  for (const auto& r : Roles) {
    if (r.name == m->role) return (this->*r.serve)(conn, reader, *m);
  }
  conn->sendFrame(resErr(m->id, "role"));
  conn->shutdown();
}

std::vector<session::SessionPtr> Daemon::aliveSessionsLocked() {
  std::vector<session::SessionPtr> alive;
  for (auto& [key, s] : sessions_)
    if (s->exitState().alive) alive.push_back(s);
  return alive;
}

void Daemon::forceStop() {
  std::vector<session::SessionPtr> alive;
  {
    std::lock_guard lk(mu_);
    alive = aliveSessionsLocked();
    closeBridgesLocked();
  }
  // The shells get the hang-up that the end of their terminal would give
  // them anyway; the daemon then stops as after "shutdown".
  for (auto& s : alive) s->kill();
  stop();
}

Handled Daemon::shutdown(const std::shared_ptr<Client>& c, int64_t id, bool force) {
  std::vector<session::SessionPtr> alive;
  {
    std::lock_guard lk(mu_);
    // A client replaced meanwhile speaks for nobody: its request must not
    // end the sessions of the one that replaced it.
    if (client_ != c) return std::nullopt;
    alive = aliveSessionsLocked();
    if (!alive.empty() && !force) return Reply::fail("busy");
    closeBridgesLocked();
  }
  for (auto& s : alive) s->kill();
  c->sendFrame(res(id, json::object({{"sessions", static_cast<int64_t>(alive.size())}})));
  c->conn->shutdown();
  // Waited for on the link's own reader, which has nothing left to read:
  // the reply goes out first, and a stalled peer holds the stop 2 s at most.
  c->conn->gone().waitFor(std::chrono::seconds(2));
  stop();
  return std::nullopt;
}

session::OnExit Daemon::exitCallback() {
  std::weak_ptr<Daemon> weak = weak_from_this();
  return [weak](const session::SessionPtr& s) {
    if (auto self = weak.lock()) self->onExit(s);
  };
}

void Daemon::onExit(const session::SessionPtr& s) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(s->key);
  // A killed session left the table before it was killed: no report, no
  // expiry; unless a viewer killed it under the application's eyes.
  if (it == sessions_.end() || it->second != s) {
    if (exitForApp_.erase(s) && client_)
      client_->sendFrame(ev("exit", json::object({{"key", s->key}, {"code", s->exitState().code}})));
    return;
  }
  expire(s);
  auto exit = ev("exit", json::object({{"key", s->key}, {"code", s->exitState().code}}));
  if (client_) client_->sendFrame(exit);
  // A viewer hears of the panes it shows.
  for (auto& v : viewers_)
    if (std::ranges::any_of(v->chans, [&](auto& e) { return e.second->s == s; })) v->sendFrame(exit);
}

void Daemon::expire(const session::SessionPtr& s) {
  std::weak_ptr<Daemon> weak = weak_from_this();
  // Without a timer thread the expiry stays queued and runs once a later
  // timer gets the thread going; the session is listed a while longer.
  (void)timers_.after(cfg_.exitKeep, [weak, s] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lk(self->mu_);
      auto it = self->sessions_.find(s->key);
      if (it == self->sessions_.end() || it->second != s) return;
      self->sessions_.erase(it);
      self->forgetLocked(s);
    }
    self->sendToKeeper();
  });
}

void Daemon::keepLocked(const session::SessionPtr& s) {
  if (cfg_.keeperFd < 0) return;
  UniqueFd master = s->masterCopy();
  UniqueFd ring(s->ringFd() >= 0 ? ::fcntl(s->ringFd(), F_DUPFD_CLOEXEC, 3) : -1);
  // Without both there is nothing the keeper could hand back.
  if (!master || !ring) return;
  std::lock_guard lk(keeperMu_);
  toKeeper_.push_back({KeeperMsg{KeeperOp::Keep, s->pid, s->startedAt}, std::move(master), std::move(ring)});
}

void Daemon::forgetLocked(const session::SessionPtr& s) {
  // In the ring's own record at once: a worker after us that gets the
  // session back before our Forget went out lets it go all the same.
  s->markDropped();
  if (cfg_.keeperFd < 0) return;
  std::lock_guard lk(keeperMu_);
  toKeeper_.push_back({KeeperMsg{KeeperOp::Forget, s->pid, s->startedAt}, UniqueFd(), UniqueFd()});
}

void Daemon::sendToKeeper() {
  std::unique_lock lk(keeperMu_);
  if (!keeperSending_) drainToKeeper(lk);
}

void Daemon::flushToKeeperLocked() {
  std::unique_lock lk(keeperMu_);
  // A sender under way takes no mu_, so it finishes; after it, none can
  // start while we send, and none can queue while we hold mu_.
  keeperSent_.wait(lk, [this]() REQUIRES(keeperMu_) { return !keeperSending_; });
  drainToKeeper(lk);
}

// Lets go of and takes again the caller's lock, handed in through lk, which
// the analysis cannot follow into a loop; the declaration's REQUIRES still
// holds every caller to it.
void Daemon::drainToKeeper(std::unique_lock<Mutex>& lk) NO_THREAD_SAFETY_ANALYSIS {
  keeperSending_ = true;
  while (!toKeeper_.empty()) {
    KeeperRecord r = std::move(toKeeper_.front());
    toKeeper_.pop_front();
    lk.unlock();
    const int fds[2] = {r.master.get(), r.ring.get()};
    (void)sendKeeper(cfg_.keeperFd, r.msg, fds, r.master ? 2 : 0);
    lk.lock();
  }
  keeperSending_ = false;
  keeperSent_.notify_all();
}

}  // namespace dudave::daemon
