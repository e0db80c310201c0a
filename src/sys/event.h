// A once-fired signal: fire() any number of times, the first one counts;
// waiters wake when it fires.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace dudave::sys {

class Event {
 public:
  // Returns true for the call that actually fired it.
  bool fire() {
    std::lock_guard lk(mu_);
    if (fired_) return false;
    fired_ = true;
    cv_.notify_all();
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

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
};

}  // namespace dudave::sys
