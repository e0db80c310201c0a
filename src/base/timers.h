// One thread that runs one-shot callbacks at their deadlines, so that many
// pending timers (an hour-long expiry per exited session) cost one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"

namespace dudave {

class Timers {
 public:
  // Deadlines are read on `clock`, which must outlive the timer thread.
  explicit Timers(const Clock& clock = Clock::real()) : clock_(&clock) {}
  // Stops the thread; callbacks not yet due never run.
  ~Timers();
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;

  // Names one pending callback, for cancel().
  using Id = uint64_t;

  // Runs `fn` on the timer thread once `after` has passed. Callbacks must not
  // block for long: they delay the ones behind them. Fails when the timer
  // thread cannot be started; `fn` then stays queued and runs once a later
  // call gets the thread going.
  Result<Id> after(std::chrono::milliseconds after, std::function<void()> fn);

  // Drops a callback that has not started yet, so that the thread does not
  // wake at its deadline for nothing (a deadline met long before it falls,
  // as a hello that came). False when it has run, runs, or was dropped.
  bool cancel(Id id);

 private:
  // Shared with the thread, which may outlive this object when a callback
  // drops the last reference to our owner and so runs the destructor on the
  // timer thread itself.
  struct State {
    Mutex mu;
    CondVar cv;
    struct Due {
      Id id;
      std::function<void()> fn;
    };
    std::multimap<Clock::TimePoint, Due> due GUARDED_BY(mu);
    Id lastId GUARDED_BY(mu) = 0;
    bool stop GUARDED_BY(mu) = false;
  };
  static void loop(std::shared_ptr<State> st, const Clock* clock);

  const Clock* clock_;
  std::shared_ptr<State> st_ = std::make_shared<State>();
  std::thread thread_ GUARDED_BY(st_->mu);
};

}  // namespace dudave
