// The per-client process watcher: every live session's directory, foreground
// program and listening ports, sent as "proc" events whenever they change.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/doorbell.h"
#include "daemon/client.h"
#include "daemon/daemon.h"
#include "daemon/procjson.h"
#include "daemon/procpace.h"
#include "procwatch/watch.h"
#include "session/session.h"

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
                        {"fg", toJson(o.fg)},
                        {"ports", toJson(o.ports)},
                    }));
}

// One pass: observes the live sessions the pace chooses (the others keep
// what was last seen of them) and sends the events whose frames differ from
// what this client was last told. The encoding is canonical, so an
// unchanged observation gives the same bytes and is not encoded again; a
// changed one is still compared as a frame (two directory names can differ
// only in bytes that both encode as U+FFFD).
void pass(Client& c, const std::vector<session::SessionPtr>& live, const std::vector<bool>& look,
          procwatch::Watch& watch, Sent& sent) {
  std::vector<procwatch::Watched> watched;
  watched.reserve(live.size());
  for (size_t i = 0; i < live.size(); ++i)
    watched.push_back({live[i]->pid, look[i] ? live[i]->foregroundPgrp() : 0, look[i]});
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

std::vector<ProcPace::Mark> marksOf(const std::vector<session::SessionPtr>& live) {
  std::vector<ProcPace::Mark> marks;
  marks.reserve(live.size());
  for (const auto& s : live) marks.push_back({s->key, s->pid, s->activity()});
  return marks;
}

enum class Woke { Stop, Bell, Time };

// Sleeps until the client goes, a terminal shows activity or `until`.
Woke sleepUntil(const Clock& clock, const Event& stop, Doorbell& bell, Clock::TimePoint until) {
  if (stop.fd() < 0 || bell.fd() < 0) {
    // Nothing to poll: the plain period.
    return stop.waitUntil(clock, until) ? Woke::Stop : Woke::Time;
  }
  for (;;) {
    // A clock moved by hand tells of its moves through a descriptor too.
    auto moved = clock.nextMove(until);
    pollfd fds[3] = {{stop.fd(), POLLIN, 0}, {bell.fd(), POLLIN, 0}, {moved ? moved->fd() : -1, POLLIN, 0}};
    int r = ::poll(fds, 3, clock.pollMillis(until));
    if (r < 0 && errno == EINTR) continue;
    if (stop.fired()) return Woke::Stop;
    if (r > 0 && (fds[1].revents & POLLIN)) return Woke::Bell;
    if (clock.now() >= until) return Woke::Time;
  }
}

}  // namespace

void Daemon::procLoop(std::shared_ptr<Client> c) {
  const Clock& clock = *cfg_.clock;
  Sent sent;
  procwatch::Watch watch;
  ProcPace pace(cfg_.procQuietInterval);
  Doorbell& bell = session::activityBell();
  auto next = clock.now();
  while (!c->stop.fired()) {
    std::vector<session::SessionPtr> live;
    {
      // Only the copy of the table under the lock; /proc is read without it.
      std::lock_guard lk(mu_);
      live.reserve(sessions_.size());
      for (const auto& [key, s] : sessions_) live.push_back(s);
    }
    std::erase_if(live, [](const auto& s) { return !s->exitState().alive; });
    auto marks = marksOf(live);
    if (pace.due(marks, clock.now())) {
      pass(*c, live, pace.plan(marks, clock.now()), watch, sent);
      // A steady period however long a pass takes; after a pass that
      // overran the next follows at once, and the missed ticks do not pile
      // up.
      next += cfg_.procInterval;
    }
    if (!pace.hot()) {
      // Nothing to look at in the next pass unless a terminal shows
      // activity: sleep until one does or the slow beat. Activity since the
      // marks rang nobody, so they are taken once more after the arming.
      bell.arm();
      if (!pace.due(marksOf(live), clock.now())) {
        auto woke = sleepUntil(clock, c->stop, bell, pace.slowDue());
        if (woke == Woke::Stop) return;
        // The first keystroke or output after a quiet spell: a command sent
        // whole (a paste, the application's own) has run its course a moment
        // later, and what is typed by hand is looked at by the passes that
        // follow; never sooner than a period after the last pass.
        if (woke == Woke::Bell) next = std::max(next, clock.now() + cfg_.procInterval / 10);
      }
      bell.disarm();
    }
    live.clear();
    // A wait of nothing still costs the thread a trip through the
    // scheduler: none at all when the next pass is already due.
    auto now = clock.now();
    if (next <= now) {
      next = now;
      continue;
    }
    if (c->stop.waitUntil(clock, next)) return;
  }
}

}  // namespace dudave::daemon
