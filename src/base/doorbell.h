// A wake-up that many threads ring often and one sleeper rarely waits for.
// Ringing costs one atomic load unless the sleeper has asked to be woken;
// then the first ring alone writes to its descriptor, so a burst of output
// wakes the sleeper once.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "base/fd.h"

namespace dudave {

class Doorbell {
 public:
  Doorbell() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  // Called after the ringer's own change is visible (an atomic store or
  // add): a sleeper that armed before it is woken, one that arms after it
  // sees the change when it looks again.
  void ring() {
    if (!armed_.load() || !armed_.exchange(false)) return;
    uint64_t one = 1;
    (void)!::write(fd_.get(), &one, sizeof one);
  }

  // Asks for the next ring and forgets earlier ones. The sleeper then looks
  // once more at what it waits for before it waits on fd(): a change made
  // between its last look and arm() rang nobody.
  void arm() {
    uint64_t v;
    (void)!::read(fd_.get(), &v, sizeof v);
    armed_.store(true);
  }
  void disarm() { armed_.store(false); }

  // Readable once rung; -1 when the system gave no descriptor (then nobody
  // can be woken, and the sleeper must not wait on it). Owned by the bell.
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::atomic<bool> armed_{false};
};

}  // namespace dudave
