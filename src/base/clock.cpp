#include "base/clock.h"

#include <algorithm>

#include "base/deadline.h"
#include "base/event.h"

namespace dudave {

namespace {

class RealClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  bool waitUntil(std::unique_lock<Mutex>& lk, CondVar& cv, TimePoint deadline,
                 const std::function<bool()>& pred) const override
      NO_THREAD_SAFETY_ANALYSIS {  // pred runs under the caller's lock, which lk holds
    // wait_until overflows on the largest time point in some libraries.
    if (deadline == TimePoint::max()) {
      cv.wait(lk, pred);
      return true;
    }
    return cv.wait_until(lk, deadline, pred);
  }
  int pollMillis(TimePoint deadline) const override { return dudave::pollMillis(deadline); }
};

}  // namespace

const Clock& Clock::real() {
  // Never destroyed: a detached thread (a connection's, a shell's exit) may
  // still read the time while the process ends and statics go.
  static const RealClock* c = new RealClock;
  return *c;
}

// Starts well away from zero, so that a time point a little before "now"
// computed by a caller stays valid.
ManualClock::ManualClock() : now_(std::chrono::duration_cast<Duration>(std::chrono::hours(24)).count()) {}

ManualClock::~ManualClock() = default;

// Lets go of and takes again the caller's lock, handed in through lk, which
// the analysis cannot name.
bool ManualClock::waitUntil(std::unique_lock<Mutex>& lk, CondVar& cv, TimePoint deadline,
                            const std::function<bool()>& pred) const NO_THREAD_SAFETY_ANALYSIS {
  if (pred()) return true;
  Waiter w{lk.mutex(), &cv, deadline, 0};
  // Entering and leaving the list with the caller's lock released keeps one
  // order, the list before a waiter's mutex, which advance() follows.
  lk.unlock();
  uint64_t seen;
  {
    std::lock_guard g(mu_);
    seen = w.seen = moves_.load();
    waiting_.push_back(&w);
  }
  changed_.notify_all();
  lk.lock();
  // advance() counts the move and then takes this mutex before notifying,
  // so a move between the check and the wait cannot be missed. A move that
  // leaves the deadline ahead is still told to the counters, once this
  // wait has looked at the new time.
  while (!pred() && now() < deadline) {
    if (moves_.load() == seen) {
      cv.wait(lk);
      continue;
    }
    lk.unlock();
    seen = lookAgain(w);
    lk.lock();
  }
  lk.unlock();
  {
    std::lock_guard g(mu_);
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &w));
  }
  changed_.notify_all();
  lk.lock();
  return pred();
}

uint64_t ManualClock::lookAgain(Waiter& w) const {
  uint64_t seen;
  {
    std::lock_guard g(mu_);
    seen = w.seen = moves_.load();
  }
  changed_.notify_all();
  return seen;
}

std::shared_ptr<const Event> ManualClock::nextMove(TimePoint deadline) const {
  // Counted among the waiters for as long as the poll holds the event: the
  // poll looks at the time after taking it, so it has seen every move made
  // before.
  struct Hold {
    const ManualClock* clock = nullptr;
    Waiter w{nullptr, nullptr, {}, 0};
    std::shared_ptr<Event> move;
    ~Hold() {
      if (!clock) return;
      {
        std::lock_guard g(clock->mu_);
        auto& ws = clock->waiting_;
        ws.erase(std::find(ws.begin(), ws.end(), &w));
      }
      clock->changed_.notify_all();
    }
  };
  auto h = std::make_shared<Hold>();
  {
    std::lock_guard g(mu_);
    if (!move_) move_ = std::make_shared<Event>();
    h->move = move_;
    h->w.deadline = deadline;
    h->w.seen = moves_.load();
    waiting_.push_back(&h->w);
    h->clock = this;
  }
  changed_.notify_all();
  return {h, h->move.get()};
}

void ManualClock::advance(Duration d) {
  // The time first: whoever sees the new count sees the new time.
  now_.fetch_add(d.count());
  std::shared_ptr<Event> moved;
  {
    std::lock_guard g(mu_);
    moves_.fetch_add(1);
    for (auto* w : waiting_) {
      if (!w->mu) continue;
      { std::lock_guard sync(*w->mu); }
      w->cv->notify_all();
    }
    moved = std::move(move_);
  }
  if (moved) moved->fire();
  changed_.notify_all();
}

bool ManualClock::aheadLocked(const Waiter& w) const { return w.seen == moves_.load() && w.deadline > now(); }

size_t ManualClock::countAheadLocked() const {
  return static_cast<size_t>(
      std::ranges::count_if(waiting_, [&](const Waiter* w) REQUIRES(mu_) { return aheadLocked(*w); }));
}

size_t ManualClock::waitersAhead() const {
  std::lock_guard g(mu_);
  return countAheadLocked();
}

std::vector<Clock::TimePoint> ManualClock::deadlinesAhead() const {
  std::lock_guard g(mu_);
  std::vector<TimePoint> out;
  for (const Waiter* w : waiting_)
    if (aheadLocked(*w)) out.push_back(w->deadline);
  std::ranges::sort(out);
  return out;
}

bool ManualClock::awaitWaiters(size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock g(mu_);
  return changed_.wait_for(g, bound, [&]() REQUIRES(mu_) { return countAheadLocked() >= n; });
}

}  // namespace dudave
