// The application's link: the hello reply, replacement of an earlier client,
// and the request loop.
#include "daemon/client.h"

#include <thread>

#include "daemon/daemon.h"
#include "daemon/exec.h"
#include "daemon/fsops.h"
#include "daemon/hooks.h"
#include "sys/thread.h"
#include "wire/wire.h"

namespace dudave::daemon {

void Daemon::serveClient(const std::shared_ptr<Conn>& conn, sys::BufReader& reader, const Msg& hello) {
  auto c = std::make_shared<Client>();
  c->conn = conn;
  // The host facts take a login shell; never under the lock.
  auto info = helloInfo(cfg_, paths_);
  // The watcher starts before the client is announced, so that a system
  // out of threads is answered in the hello's reply; it waits until the
  // hello reply is queued, which must be the first frame the client gets.
  auto announced = std::make_shared<sys::Event>();
  auto watcher = sys::startThread([this, c, announced] {
    announced->wait();
    procLoop(c);
  });
  if (!watcher) {
    conn->sendFrame(resErr(hello.id, watcher.error().text));
    conn->shutdown();
    return;
  }
  {
    std::lock_guard lk(mu_);
    // The hello reply is the first frame the client receives. It is queued
    // under the lock so that no client is greeted while an upgrade holds it:
    // one accepted just before the upgrade stopped accepting is cut off by
    // the exec without a word and reconnects to the new program, instead of
    // being greeted by the old build and dropped a moment later.
    c->sendFrame(res(hello.id, info));
    if (auto prev = client_) {
      prev->sendFrame(ev("replaced"));
      dropClientLocked(prev);
      prev->conn->shutdown();
    }
    client_ = c;
    // Bridges that connected earlier, after the hello reply; one that
    // registers from now on announces itself.
    announceBridgesLocked(*c);
  }
  announced->fire();

  const Error end = readMsgs(
      reader,
      [&](const Msg& m) {
        if (m.t == "req") request(c, m);
      },
      [&](std::string_view payload) {
        auto sp = wire::splitData(payload);
        if (!sp) return;
        // A replaced client's data goes nowhere. Written outside the
        // daemon's lock.
        if (auto s = channelSession(c, sp->channel)) s->write(std::string(sp->data));
      });
  const bool cleanEnd = wire::isEOF(end);

  {
    std::lock_guard lk(mu_);
    if (client_ == c) dropClientLocked(c);
  }
  // A peer that half-closed (attach when its input ends) still reads: what
  // is queued for it goes out first. A failed read closes at once.
  if (cleanEnd) conn->shutdown();
  else conn->close();
  // A replaced client was dropped already; either way its stop has fired.
  c->stop.fire();
  watcher->join();
}

void Daemon::dropClientLocked(const std::shared_ptr<Client>& c) {
  for (auto& [ch, a] : c->chans) a->s->detach(a.get());
  c->chans.clear();
  failRelayedLocked();
  c->stop.fire();
  // Without waiting: the next subscription waits for it.
  if (tail_) tail_->halt();
  if (client_ == c) client_.reset();
}

const Daemon::Request Daemon::Requests[] = {
    // channels.cpp
    {"open", &Daemon::openPane},
    {"close", &Daemon::closeChannel},
    {"resize", &Daemon::resize},
    {"kill", &Daemon::kill},
    // listing.cpp
    {"sessions", &Daemon::sessions},
    // daemon.cpp
    {"shutdown", &Daemon::shutdown},
    // exec.cpp
    {"exec", &Daemon::exec},
    // fsops.cpp
    {"fs.list", &Daemon::plain<fsList>},
    {"fs.stat", &Daemon::plain<fsStat>},
    {"fs.read", &Daemon::plain<fsRead>},
    {"fs.write", &Daemon::plain<fsWrite>},
    // mcp.cpp
    {"mcp.reply", &Daemon::mcpReply},
    // hooks.cpp
    {"hooks.subscribe", &Daemon::subscribeHooks},
    // upgrade.cpp
    {"upgrade", &Daemon::upgrade},
};

bool Daemon::isCurrent(const std::shared_ptr<Client>& c) {
  std::lock_guard lk(mu_);
  return client_ == c;
}

void Daemon::request(const std::shared_ptr<Client>& c, const Msg& m) {
  // Once replaced, a link's requests speak for nobody: a late "open" would
  // move a pane's output to a dead link, a late "kill" end the new
  // client's session. What is still in its socket is dropped unanswered
  // (the link is closing anyway). Handlers that change shared state check
  // again under mu, where the replacement happens.
  if (!isCurrent(c)) return;
  for (const auto& r : Requests) {
    if (r.op != m.op) continue;
    if (auto reply = (this->*r.run)(c, m)) c->sendFrame(replyFrame(m.id, *reply));
    return;
  }
  c->sendFrame(resErr(m.id, "unknown op: " + m.op));
}

Daemon::Handled Daemon::exec(const std::shared_ptr<Client>& c, const Msg& m) {
  // The command runs on a thread of its own so that the link keeps reading;
  // it ends at its time limit even when the client goes away. The PATH is
  // taken there too, as a first probe can take seconds. Half the live limit
  // is the most its reply may take, so that it fits beside other output.
  auto started = sys::startDetached([self = shared_from_this(), conn = c->conn, m] {
    conn->sendFrame(replyFrame(m.id, runExec(m, self->paths_.get(), self->cfg_.maxQueueBytes / 2)));
  });
  if (!started) return Reply::fail(started.error().text);
  return std::nullopt;
}

}  // namespace dudave::daemon
