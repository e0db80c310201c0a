// "hooks.subscribe": the agents' hook lines as "hook" events, one
// subscription in the whole daemon.
#include <system_error>

#include "daemon/client.h"
#include "daemon/daemon.h"
#include "daemon/hooks.h"
#include "sys/thread.h"
#include "hooks/tailer.h"
#include "wire/wire.h"

namespace dudave::daemon {

void Daemon::endTail() {
  std::lock_guard tl(tailMu_);
  endTailLocked();
}

void Daemon::endTailLocked() {
  std::shared_ptr<tailRun> old;
  {
    std::lock_guard lk(mu_);
    old = std::move(tail_);
  }
  if (!old) return;
  old->halt();
  // Not under mu: the tailer may be queueing its last poll's events.
  if (old->thread.joinable()) old->thread.join();
}

namespace {

// The event of one line, or nothing for a line whose event would pass the
// frame limit: the client could not read it and would resubscribe at the
// same offset only to be cut off again, for ever. The next line's offset
// carries the client past it.
std::optional<wire::Bytes> hookEvent(const hooks::Line& l) {
  json::Value f = json::Value::object();
  f["source"] = l.Source;
  f["gen"] = l.Gen;
  f["offset"] = l.Offset;
  f["line"] = l.Text;
  if (l.Replay) f["replay"] = true;
  auto frame = ev("hook", f);
  if (frame.size() - 4 > wire::MaxFrame) return std::nullopt;
  return frame;
}

}  // namespace

Daemon::Handled Daemon::subscribeHooks(const std::shared_ptr<Client>& c, const Msg& m) {
  std::lock_guard tl(tailMu_);
  auto isCurrent = [&] { return client_ == c && !cfg_.HooksDir.empty(); };
  {
    // A replaced client's request, still read from its buffer, must not end
    // the feed of the client that replaced it; its own tailer was halted
    // when it was dropped.
    std::lock_guard lk(mu_);
    if (!isCurrent()) return Reply::ok();
  }
  // Every event of the previous subscription is queued before this reply.
  endTailLocked();
  auto run = std::make_shared<tailRun>();
  {
    std::lock_guard lk(mu_);
    // Replaced while the old tailer finished: no tailer for it.
    if (!isCurrent()) return Reply::ok();
    tail_ = run;
  }

  auto tailer = hooks::Tailer::New(cfg_.HooksDir, hooks_, m.Offsets, m.Gens);
  // The reply goes before the first event, which the first poll sends at once.
  c->sendFrame(res(m.ID));
  // The run outlives its thread: whoever takes it out of tail_ joins first.
  auto th = sys::startThread([run = run.get(), t = std::move(tailer), conn = c->conn, every = cfg_.HookInterval] {
    t->Run(run->stop, every, [&](const hooks::Line& l) {
      if (auto f = hookEvent(l)) conn->sendFrame(std::move(*f));
    });
  });
  // Without a thread the subscription stays without events, and the daemon
  // with every session goes on.
  if (th) run->thread = std::move(*th);
  return std::nullopt;
}

}  // namespace dudave::daemon
