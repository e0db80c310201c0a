// The per-client process watcher: every live session's directory, foreground
// program and listening ports, sent as "proc" events whenever they change.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "daemon/client.h"
#include "daemon/daemon.h"
#include "procwatch/encode.h"
#include "procwatch/watch.h"

namespace dudave::daemon {

namespace {

// What was last sent to one client for a session key: the observation and
// its "proc" frame. It belongs to the loop, so a new client always starts
// from nothing and gets a full set on its first pass.
struct Told {
  procwatch::Observed seen;
  wire::Bytes frame;
};
using Sent = std::map<std::string, Told>;

wire::Bytes procEvent(const std::string& key, const procwatch::Observed& o) {
  return ev("proc", json::object({
                        {"key", key},
                        {"cwd", o.cwd},
                        {"fg", procwatch::toJson(o.fg)},
                        {"ports", procwatch::toJson(o.ports)},
                    }));
}

// One pass: observes every live session and sends the events whose frames
// differ from what this client was last told. The encoding is canonical, so
// an unchanged observation gives the same bytes and is not encoded again;
// a changed one is still compared as a frame (two directory names can differ
// only in bytes that both encode as U+FFFD).
void pass(Client& c, const std::vector<session::SessionPtr>& all, procwatch::Watch& watch, Sent& sent) {
  std::vector<session::SessionPtr> live;
  std::vector<procwatch::Watched> watched;
  live.reserve(all.size());
  watched.reserve(all.size());
  for (const auto& s : all) {
    if (!s->exitState().alive) continue;
    live.push_back(s);
    watched.push_back({s->pid, s->foregroundPgrp()});
  }
  // What the last pass learnt is confirmed rather than read again: a pass
  // costs what changed since.
  auto observed = watch.observe(watched);

  Sent seen;
  for (size_t i = 0; i < live.size(); ++i) {
    const auto& s = live[i];
    // Asked again: a shell that ended during the pass is left to its exit
    // event, and its key is forgotten below.
    if (!s->exitState().alive) continue;
    auto& o = observed[i];
    auto old = sent.find(s->key);
    if (old != sent.end() && old->second.seen == o) {
      seen.insert(sent.extract(old));
      continue;
    }
    Told now{std::move(o), {}};
    now.frame = procEvent(s->key, now.seen);
    if (old == sent.end() || old->second.frame != now.frame) c.sendFrame(now.frame);
    seen.emplace(s->key, std::move(now));
  }
  // Keys not seen in this pass are forgotten, so a session that comes back
  // under one of them is reported afresh.
  sent = std::move(seen);
}

}  // namespace

void Daemon::procLoop(std::shared_ptr<Client> c) {
  using Clock = std::chrono::steady_clock;
  Sent sent;
  procwatch::Watch watch;
  auto next = Clock::now();
  while (!c->stop.fired()) {
    std::vector<session::SessionPtr> all;
    {
      // Only the copy of the table under the lock; /proc is read without it.
      std::lock_guard lk(mu_);
      all.reserve(sessions_.size());
      for (const auto& [key, s] : sessions_) all.push_back(s);
    }
    pass(*c, all, watch, sent);
    all.clear();

    // A steady period however long a pass takes; after a pass that overran
    // the next follows at once, and the missed ticks do not pile up.
    next += cfg_.procInterval;
    auto now = Clock::now();
    if (next < now) next = now;
    if (c->stop.waitFor(next - now)) return;
  }
}

}  // namespace dudave::daemon
