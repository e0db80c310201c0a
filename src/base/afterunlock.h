// Work a thread puts off until it has let go of its locks. A producer that
// runs under a lock (a session's sink runs under the session's) may only
// queue; the thread it runs on may still do the write itself once the lock
// is released, sparing another thread a wake-up. The thread opens a scope
// before it takes the lock; what was put off inside runs when the outermost
// scope closes, in the order it was put off.
#pragma once

#include <functional>

namespace dudave {

class AfterUnlock {
 public:
  AfterUnlock();
  ~AfterUnlock();
  AfterUnlock(const AfterUnlock&) = delete;
  AfterUnlock& operator=(const AfterUnlock&) = delete;

  // Puts `f` off to the end of this thread's open scope; once per `key`
  // within a scope. False when the thread has no scope open: the caller
  // then does without.
  static bool defer(const void* key, std::function<void()> f);
};

}  // namespace dudave
