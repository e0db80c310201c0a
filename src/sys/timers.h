// One thread that runs one-shot callbacks at their deadlines, so that many
// pending timers (an hour-long expiry per exited session) cost one thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "sys/error.h"

namespace dudave::sys {

class Timers {
 public:
  Timers() = default;
  // Stops the thread; callbacks not yet due never run.
  ~Timers();
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;

  // Runs `fn` on the timer thread once `after` has passed. Callbacks must not
  // block for long: they delay the ones behind them. Fails when the timer
  // thread cannot be started; `fn` then stays queued and runs once a later
  // call gets the thread going.
  Status after(std::chrono::milliseconds after, std::function<void()> fn);

 private:
  // Shared with the thread, which may outlive this object when a callback
  // drops the last reference to our owner and so runs the destructor on the
  // timer thread itself.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> due;
    bool stop = false;
  };
  static void loop(std::shared_ptr<State> st);

  std::shared_ptr<State> st_ = std::make_shared<State>();
  std::thread thread_;
};

}  // namespace dudave::sys
