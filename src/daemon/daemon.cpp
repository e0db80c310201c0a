#include "daemon/daemon.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "daemon/client.h"
#include "daemon/conn.h"
#include "sys/path.h"
#include "sys/unixsock.h"
#include "wire/wire.h"

namespace dudave::daemon {

std::shared_ptr<Daemon> Daemon::New(Config cfg) { return std::shared_ptr<Daemon>(new Daemon(std::move(cfg))); }

Daemon::Daemon(Config cfg)
    : cfg_(std::move(cfg)),
      hooks_(hooks::Store::NewStore(cfg_.HooksDir.empty() ? "" : sys::joinPath({cfg_.HooksDir, "dudave"}))) {}

// A tailer left running would poll (and trim) on after its daemon.
Daemon::~Daemon() { endTail(); }

void Daemon::Stop() { done_.fire(); }

namespace {

// Only the daemon's own user (or root) may speak to it. The socket directory
// is 0700 already; this is the second lock on the door.
bool peerAllowed(int fd) {
  auto cred = sys::peerCred(fd);
  return cred && (cred->uid == ::getuid() || cred->uid == 0);
}

}  // namespace

Status Daemon::Serve(sys::UniqueFd listener) {
  {
    std::lock_guard lk(mu_);
    listener_ = listener.get();
  }
  std::thread idle([this] { idleLoop(); });
  // Closing the listener under a blocked accept would let its number be
  // reused; shutting it down wakes accept instead, and the descriptor is
  // closed once the loop is over.
  std::thread closer([this, fd = listener.get()] {
    done_.wait();
    ::shutdown(fd, SHUT_RDWR);
  });

  Error acceptErr;
  for (;;) {
    auto sock = sys::acceptUnix(listener.get());
    if (!sock) {
      acceptErr = sock.error();
      break;
    }
    // Refused before a byte is read.
    if (!peerAllowed(sock->get())) continue;
    std::thread([self = shared_from_this(), s = std::move(*sock)]() mutable { self->handle(std::move(s)); }).detach();
  }

  bool stopped = done_.fired();
  // Whatever ended accepting, the daemon is over now; end the watchers.
  done_.fire();
  idle.join();
  closer.join();
  // No trim may be cut short by the process ending.
  endTail();
  {
    std::lock_guard lk(mu_);
    listener_ = -1;
  }
  if (stopped) return {};
  return fail(acceptErr);
}

void Daemon::idleLoop() {
  auto tick = std::max(cfg_.IdleTimeout / 10, Duration(10));
  bool wasIdle = false;
  std::chrono::steady_clock::time_point idleSince{};
  while (!done_.waitFor(tick)) {
    auto now = std::chrono::steady_clock::now();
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
    } else if (now - idleSince >= cfg_.IdleTimeout) {
      Stop();
      return;
    }
  }
}

const Daemon::Role Daemon::roles[] = {
    {"client", &Daemon::serveClient},  // client.cpp
    {"mcp", &Daemon::serveMCP},        // mcp.cpp
    {"open", &Daemon::serveOpen},      // open.cpp
};

void Daemon::handle(sys::UniqueFd sock) {
  auto conn = Conn::newConn(std::move(sock), cfg_.MaxQueueBytes, cfg_.MaxBacklogBytes);
  // This one reader serves the connection for its whole life, so bytes that
  // arrived behind the hello are not lost.
  sys::BufReader reader(conn->fd());
  auto f = wire::Read(reader);
  if (!f || f->type != wire::TypeJSON) {
    conn->close();
    return;
  }
  auto m = decodeMsg(f->payload);
  if (!m || m->Op != "hello") {
    conn->close();
    return;
  }
  if (m->Protocol != Protocol) {
    conn->sendFrame(resErr(m->ID, "protocol"));
    conn->shutdown();
    return;
  }
  for (const auto& r : roles) {
    if (r.name == m->Role) return (this->*r.serve)(conn, reader, *m);
  }
  conn->sendFrame(resErr(m->ID, "role"));
  conn->shutdown();
}

Daemon::Handled Daemon::shutdown(const std::shared_ptr<Client>& c, const Msg& m) {
  std::vector<session::SessionPtr> alive;
  {
    std::lock_guard lk(mu_);
    for (auto& [key, s] : sessions_)
      if (s->exitState().alive) alive.push_back(s);
    if (!alive.empty() && !m.Force) return Reply::fail("busy");
    closeBridgesLocked();
  }
  for (auto& s : alive) s->Kill();
  c->sendFrame(res(m.ID, json::object({{"sessions", static_cast<int64_t>(alive.size())}})));
  c->conn->shutdown();
  std::thread([self = shared_from_this(), conn = c->conn] {
    conn->gone().waitFor(std::chrono::seconds(2));
    self->Stop();
  }).detach();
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
  auto it = sessions_.find(s->Key);
  // A killed session left the table before it was killed: no report, no expiry.
  if (it == sessions_.end() || it->second != s) return;
  expire(s);
  if (client_) {
    client_->sendFrame(ev("exit", json::object({{"key", s->Key}, {"code", s->exitState().code}})));
  }
}

void Daemon::expire(const session::SessionPtr& s) {
  std::weak_ptr<Daemon> weak = weak_from_this();
  timers_.after(cfg_.ExitKeep, [weak, s] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lk(self->mu_);
    auto it = self->sessions_.find(s->Key);
    if (it != self->sessions_.end() && it->second == s) self->sessions_.erase(it);
  });
}

}  // namespace dudave::daemon
