// A once-fired signal: fire() any number of times, the first one counts;
// waiters wake when it fires.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "sys/fd.h"

namespace dudave::sys {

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
    cv_.wait(lk, [&] { return fired_; });
  }
  // True when it fired within `d`.
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return fired_; });
  }
  // A descriptor that is readable once it has fired, for a thread that
  // waits in poll on other descriptors too; -1 when the system gives none.
  // Made at the first call, owned by the event: never read or close it.
  int fd() const {
    std::lock_guard lk(mu_);
    if (!fd_) fd_.reset(::eventfd(fired_ ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK));
    return fd_.get();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable UniqueFd fd_;
  bool fired_ = false;
};

}  // namespace dudave::sys
