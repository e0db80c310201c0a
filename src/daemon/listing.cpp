// The session listing of the "sessions" request: every registered session,
// live or exited.
#include "daemon/client.h"
#include "daemon/daemon.h"
#include "daemon/procjson.h"
#include "procwatch/procinfo.h"

namespace dudave::daemon {

json::Value Daemon::listSessions(bool viewed) {
  struct Seen {
    session::SessionPtr s;
    bool app = false;
    int64_t viewers = 0;
  };
  std::vector<Seen> all;
  {
    std::lock_guard lk(mu_);
    for (auto& [key, s] : sessions_) all.push_back({s, appShowsLocked(s), int64_t(viewerPanesLocked(s).size())});
  }
  // Reading /proc happens without the daemon's lock.
  json::Value out = json::Value::array();
  for (auto& [s, app, viewers] : all) {
    auto [alive, code] = s->exitState();
    json::Value o = json::Value::object();
    o["key"] = s->key;
    o["pid"] = s->pid;
    o["alive"] = alive;
    o["started_at"] = s->startedAt;
    // Who shows it: the application, and how many people's terminals.
    if (viewed) {
      o["app"] = app;
      o["viewers"] = viewers;
    }
    if (alive) {
      auto in = procwatch::inspect(s->pid, s->foregroundPgrp());
      o["cwd"] = in.cwd;
      o["fg"] = toJson(in.fg);
    } else {
      o["exit_code"] = code;
    }
    out.push_back(json::sorted(o));
  }
  return out;
}

}  // namespace dudave::daemon
