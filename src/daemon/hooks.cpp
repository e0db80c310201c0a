// The hook feed behind "hooks.subscribe": the agents' hook lines as "hook"
// events, one subscription in the whole daemon.
#include "daemon/hooks.h"

#include <system_error>

#include "base/thread.h"
#include "daemon/client.h"
#include "daemon/daemon.h"
#include "hooks/tailer.h"
#include "wire/wire.h"

namespace dudave::daemon {

void Daemon::endTail() {
  std::lock_guard tl(tailMu_);
  endTailLocked();
}

void Daemon::endTailLocked() {
  std::shared_ptr<TailRun> old;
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
  f["source"] = l.source;
  f["gen"] = l.gen;
  f["offset"] = l.offset;
  f["line"] = l.text;
  if (l.replay) f["replay"] = true;
  auto frame = ev("hook", f);
  if (frame.size() - 4 > wire::MaxFrame) return std::nullopt;
  return frame;
}

// The subscriber's link as the feed's outlet. Hook lines are read at the
// pace the link takes them: a backlog of small lines makes many times its
// size in events, and queued at once it would pass the live limit and cut
// the link, panes and all. The feed stops reading while the link holds a
// quarter of that limit (panes' output counts too) and goes on once it is
// down to an eighth; a single event is at most one frame, so the feed never
// takes more than half the limit.
class LinkOutlet : public hooks::Outlet {
 public:
  LinkOutlet(std::shared_ptr<Conn> conn, int64_t maxLive)
      : conn_(std::move(conn)), pauseAt_(maxLive / 4), resumeAt_(maxLive / 8) {}

  uint64_t put(const hooks::Line& l) override {
    auto f = hookEvent(l);
    if (f) conn_->sendFrame(std::move(*f));
    // At least this line's event, and whatever others queued after it.
    return conn_->queuedTotal();
  }
  // A link that has ended takes everything (and drops it) until the tailer
  // is halted; waiting for its room would never end.
  bool room() override { return conn_->gone().fired() || conn_->liveBytes() <= pauseAt_; }
  void waitRoom(const Event& stop, std::chrono::milliseconds most) override {
    conn_->waitLiveAtMost(resumeAt_, stop.fd(), most);
  }
  // Written to the socket, and the link not gone: nothing says a link that
  // has dropped had taken it.
  bool sent(uint64_t mark) override { return !conn_->gone().fired() && conn_->sentTotal() >= mark; }

 private:
  std::shared_ptr<Conn> conn_;
  int64_t pauseAt_, resumeAt_;
};

}  // namespace

Handled Daemon::subscribeHooks(const std::shared_ptr<Client>& c, int64_t id,
                               const std::map<std::string, int64_t>& offsets,
                               const std::map<std::string, uint64_t>& gens) {
  std::lock_guard tl(tailMu_);
  auto isCurrent = [&]() REQUIRES(mu_) { return client_ == c && !cfg_.hooksDir.empty(); };
  {
    // A replaced client's request, still read from its buffer, must not end
    // the feed of the client that replaced it; its own tailer was halted
    // when it was dropped.
    std::lock_guard lk(mu_);
    if (!isCurrent()) return Reply::ok();
  }
  // Every event of the previous subscription is queued before this reply.
  endTailLocked();
  auto run = std::make_shared<TailRun>();
  {
    std::lock_guard lk(mu_);
    // Replaced while the old tailer finished: no tailer for it.
    if (!isCurrent()) return Reply::ok();
    tail_ = run;
  }

  auto tailer = hooks::Tailer::create(cfg_.hooksDir, hooks_, offsets, gens);
  // The reply goes before the first event, which the first poll sends at once.
  c->sendFrame(res(id));
  // The run outlives its thread: whoever takes it out of tail_ joins first.
  auto th = startThread([run = run.get(), t = std::move(tailer), conn = c->conn, every = cfg_.hookInterval,
                         maxLive = cfg_.maxQueueBytes] {
    LinkOutlet out(conn, maxLive);
    t->run(run->stop, every, out);
  });
  // Without a thread the subscription stays without events, and the daemon
  // with every session goes on.
  if (th) run->thread = std::move(*th);
  return std::nullopt;
}

}  // namespace dudave::daemon
