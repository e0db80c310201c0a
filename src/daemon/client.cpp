// The application's link: the hello reply, replacement of an earlier client,
// and the request loop.
#include <thread>

#include "daemon/client.h"
#include "daemon/daemon.h"
#include "daemon/fsops.h"
#include "daemon/hooks.h"
#include "daemon/ops.h"
#include "wire/wire.h"

namespace dudave::daemon {

void Daemon::serveClient(const std::shared_ptr<Conn>& conn, sys::BufReader& reader, const Msg& hello) {
  auto c = std::make_shared<Client>();
  c->conn = conn;
  // The hello reply is the first frame the client receives.
  c->sendFrame(res(hello.ID, helloInfo(cfg_, paths_)));
  {
    std::lock_guard lk(mu_);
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
  std::thread watcher([this, c] { procLoop(c); });

  for (;;) {
    auto f = wire::Read(reader);
    if (!f) break;
    if (f->type == wire::TypeData) {
      auto sp = wire::SplitData(f->payload);
      if (!sp) continue;
      session::SessionPtr s;
      {
        std::lock_guard lk(mu_);
        auto it = c->chans.find(sp->channel);
        if (it != c->chans.end()) s = it->second->s;
      }
      // Write only queues, outside the daemon's lock.
      if (s) s->Write(std::string(sp->data));
      continue;
    }
    if (f->type != wire::TypeJSON) continue;
    auto m = decodeMsg(f->payload);
    if (!m || m->T != "req") continue;
    request(c, *m);
  }

  {
    std::lock_guard lk(mu_);
    if (client_ == c) dropClientLocked(c);
  }
  conn->close();
  // A replaced client was dropped already; either way its stop has fired.
  c->stop.fire();
  watcher.join();
}

void Daemon::dropClientLocked(const std::shared_ptr<Client>& c) {
  for (auto& [ch, a] : c->chans) a->s->Detach(a.get());
  c->chans.clear();
  c->stop.fire();
  // Without waiting: the next subscription waits for it.
  if (tail_) tail_->halt();
  if (client_ == c) client_.reset();
}

const Daemon::Request Daemon::requests[] = {
    // channels.cpp
    {"open", &Daemon::open},
    {"close", &Daemon::closeChannel},
    {"resize", &Daemon::resize},
    {"kill", &Daemon::kill},
    // listing.cpp
    {"sessions", &Daemon::sessions},
    // daemon.cpp
    {"shutdown", &Daemon::shutdown},
    // ops.cpp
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
};

void Daemon::request(const std::shared_ptr<Client>& c, const Msg& m) {
  for (const auto& r : requests) {
    if (r.op != m.Op) continue;
    if (auto reply = (this->*r.run)(c, m)) c->sendFrame(replyFrame(m.ID, *reply));
    return;
  }
  c->sendFrame(resErr(m.ID, "unknown op: " + m.Op));
}

Daemon::Handled Daemon::exec(const std::shared_ptr<Client>& c, const Msg& m) {
  // The command runs on a thread of its own so that the link keeps reading;
  // it ends at its time limit even when the client goes away. The PATH is
  // taken there too, as a first probe can take seconds.
  std::thread([self = shared_from_this(), conn = c->conn, m] {
    conn->sendFrame(replyFrame(m.ID, runExec(m, self->paths_.get())));
  }).detach();
  return std::nullopt;
}

}  // namespace dudave::daemon
