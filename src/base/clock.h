// The one source of time for everything that waits on a clock. The program
// runs on the real clock; a test hands in a ManualClock and moves it on, so a
// ten-minute limit is reached at once and nothing waits for the machine.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/mutex.h"

namespace dudave {

class Event;

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;

  // Waits on `cv` (whose mutex `lk` holds) until `pred` is true or the
  // clock reaches `deadline`; returns `pred()`. As with any condition
  // variable, the lock is released while waiting.
  virtual bool waitUntil(std::unique_lock<Mutex>& lk, CondVar& cv, TimePoint deadline,
                         const std::function<bool()>& pred) const = 0;
  bool waitFor(std::unique_lock<Mutex>& lk, CondVar& cv, Duration d, const std::function<bool()>& pred) const {
    return waitUntil(lk, cv, deadOf(d), pred);
  }

  // Milliseconds for poll(2) until `deadline`, rounded up: 0 once it has
  // passed. A clock that does not move by itself answers -1 (wait for the
  // other descriptors, and for nextMove()) until it has been moved past the
  // deadline.
  virtual int pollMillis(TimePoint deadline) const = 0;
  // For a poll(2) until `deadline`: an event whose fd() becomes readable
  // when the clock is next moved by hand, held for the length of one poll
  // (and taken before the time is read, so that no move is missed). Null for
  // the real clock, whose polls time out by themselves.
  virtual std::shared_ptr<const Event> nextMove(TimePoint deadline) const {
    (void)deadline;
    return nullptr;
  }

  // now() + d, without overflow for "forever".
  TimePoint deadOf(Duration d) const {
    const auto t = now();
    if (d >= TimePoint::max() - t) return TimePoint::max();
    return t + d;
  }

  // The clock of the program; immutable, shared by everyone.
  static const Clock& real();
  // The same for an owner that keeps its clock alive by holding it (a test's
  // ManualClock must outlive every thread that waits on it).
  static std::shared_ptr<const Clock> realShared() { return {std::shared_ptr<const Clock>(), &real()}; }
};

// A clock that stands still until a test moves it. Moving it wakes every
// wait on it, which then sees the new time.
class ManualClock final : public Clock {
 public:
  ManualClock();
  ~ManualClock() override;

  TimePoint now() const override { return TimePoint(Duration(now_.load())); }
  bool waitUntil(std::unique_lock<Mutex>& lk, CondVar& cv, TimePoint deadline,
                 const std::function<bool()>& pred) const override;
  int pollMillis(TimePoint deadline) const override { return now() >= deadline ? 0 : -1; }
  std::shared_ptr<const Event> nextMove(TimePoint deadline) const override;

  // Moves the clock on by `d` and wakes whatever waits on it.
  void advance(Duration d);
  // Waits (on real time, at most `bound`, which only means "hung") until at
  // least `n` threads wait on this clock for a time still ahead of it, each
  // having woken and gone back to waiting since the latest move: that is how
  // a test knows each of them has taken the new time in. A wait that the
  // move left in place (its deadline far ahead) counts only once it has woken
  // and looked; a poll counts while it holds a nextMove() taken since.
  bool awaitWaiters(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(60)) const;
  // How many have taken the latest move in and wait for a time still ahead
  // of it at this moment.
  size_t waitersAhead() const;
  // When each of those would wake if the clock ran by itself, earliest
  // first; TimePoint::max() for a wait without a time limit.
  std::vector<TimePoint> deadlinesAhead() const;

 private:
  // A wait on a condition variable, or a poll holding a nextMove() (mu and
  // cv null).
  struct Waiter {
    Mutex* mu;
    CondVar* cv;
    TimePoint deadline;
    // The number of moves made when it last looked at the time.
    uint64_t seen;
  };
  bool aheadLocked(const Waiter& w) const REQUIRES(mu_);
  size_t countAheadLocked() const REQUIRES(mu_);
  // Notes that `w` looks again, and returns the moves it has seen.
  uint64_t lookAgain(Waiter& w) const EXCLUDES(mu_);

  std::atomic<Duration::rep> now_;
  // Counted by advance() under mu_, read by waiters under their own lock.
  std::atomic<uint64_t> moves_{0};
  // Taken before a waiter's own mutex, never while holding one: waiters
  // enter and leave this list with their lock released.
  mutable Mutex mu_;
  mutable CondVar changed_;
  mutable std::vector<Waiter*> waiting_ GUARDED_BY(mu_);
  mutable std::shared_ptr<Event> move_ GUARDED_BY(mu_);
};

}  // namespace dudave
