// The application's link: the hello reply, replacement of an earlier client,
// and the request loop.
#include <map>
#include <thread>

#include "daemon/client.h"
#include "daemon/daemon.h"
#include "daemon/fsops.h"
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
  if (client_ == c) client_.reset();
}

void Daemon::request(const std::shared_ptr<Client>& c, const Msg& m) {
  const std::string& op = m.Op;
  auto reply = [&](const json::Value& fields, const std::string& word) {
    c->sendFrame(word.empty() ? res(m.ID, fields) : resErr(m.ID, word));
  };
  if (op == "open") return open(c, m);
  if (op == "close") return closeChannel(c, m);
  if (op == "resize") return resize(c, m);
  if (op == "kill") return kill(c, m);
  if (op == "sessions") return reply(json::object({{"sessions", listSessions()}}), "");
  if (op == "shutdown") return shutdown(c, m);
  if (op == "exec") return exec(c, m);
  static const std::map<std::string, FsResult (*)(const Msg&)> fsOps = {
      {"fs.list", fsList}, {"fs.stat", fsStat}, {"fs.read", fsRead}, {"fs.write", fsWrite}};
  if (auto it = fsOps.find(op); it != fsOps.end()) {
    auto [fields, word] = it->second(m);
    return reply(fields, word);
  }
  reply(json::Value(), "unknown op: " + op);
}

void Daemon::exec(const std::shared_ptr<Client>& c, const Msg& m) {
  // The command runs on a thread of its own so that the link keeps reading;
  // it ends at its time limit even when the client goes away. The PATH is
  // taken there too, as a first probe can take seconds.
  std::thread([self = shared_from_this(), conn = c->conn, m] {
    runExec(m, self->paths_.get(), [&](json::Value fields, std::string word) {
      conn->sendFrame(word.empty() ? res(m.ID, fields) : resErr(m.ID, word));
    });
  }).detach();
}

}  // namespace dudave::daemon
