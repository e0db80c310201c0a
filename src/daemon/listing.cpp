// The "sessions" listing: every registered session, live or exited.
#include "daemon/daemon.h"
#include "procwatch/encode.h"
#include "procwatch/procinfo.h"

namespace dudave::daemon {

Daemon::Handled Daemon::sessions(const std::shared_ptr<Client>&, const Msg&) {
  return Reply::ok(json::object({{"sessions", listSessions()}}));
}

json::Value Daemon::listSessions() {
  std::vector<session::SessionPtr> all;
  {
    std::lock_guard lk(mu_);
    for (auto& [key, s] : sessions_) all.push_back(s);
  }
  // Reading /proc happens without the daemon's lock.
  json::Value out = json::Value::array();
  for (auto& s : all) {
    auto [alive, code] = s->exitState();
    json::Value o = json::Value::object();
    o["key"] = s->key;
    o["pid"] = s->pid;
    o["alive"] = alive;
    o["started_at"] = s->startedAt;
    if (alive) {
      auto in = procwatch::inspect(s->pid, s->foregroundPgrp());
      o["cwd"] = in.cwd;
      o["fg"] = procwatch::toJson(in.fg);
    } else {
      o["exit_code"] = code;
    }
    out.push_back(json::sorted(o));
  }
  return out;
}

}  // namespace dudave::daemon
