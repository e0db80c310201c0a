// A once-fired signal: fire() any number of times, the first one counts;
// waiters wake when it fires.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>

#include "base/clock.h"
#include "base/fd.h"
#include "base/mutex.h"

namespace dudave {

class Event {
 public:
  // Returns true for the call that actually fired it.
  bool fire() {
    std::lock_guard lk(mu_);
    if (fired_) return false;
    fired_ = true;
    cv_.notify_all();
    if (fd_) {
      uint64_t one = 1;
      (void)!::write(fd_.get(), &one, sizeof one);
    }
    return true;
  }
  bool fired() const {
    std::lock_guard lk(mu_);
    return fired_;
  }
  void wait() const {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&]() REQUIRES(mu_) { return fired_; });
  }
  // True when it fired within `d`.
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&]() REQUIRES(mu_) { return fired_; });
  }
  // The same on `clock`, which a test may move by hand.
  bool waitUntil(const Clock& clock, Clock::TimePoint deadline) const {
    std::unique_lock lk(mu_);
    return clock.waitUntil(lk, cv_, deadline, [&]() REQUIRES(mu_) { return fired_; });
  }
  bool waitFor(const Clock& clock, Clock::Duration d) const { return waitUntil(clock, clock.deadOf(d)); }
  // A descriptor that is readable once it has fired, for a thread that
  // waits in poll on other descriptors too; -1 when the system gives none.
  // Made at the first call, owned by the event: never read or close it.
  int fd() const {
    std::lock_guard lk(mu_);
    if (!fd_) fd_.reset(::eventfd(fired_ ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK));
    return fd_.get();
  }

 private:
  mutable Mutex mu_;
  mutable CondVar cv_;
  mutable UniqueFd fd_ GUARDED_BY(mu_);
  bool fired_ GUARDED_BY(mu_) = false;
};

}  // namespace dudave
