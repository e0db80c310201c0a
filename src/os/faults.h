// Failures a test arms for the system calls that matter, so that "the next
// accept fails with EMFILE" or "the state file's write fails with ENOSPC"
// happen when the test says instead of when the machine runs short. Nothing
// is armed in the program: each point then costs one atomic load.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "base/mutex.h"

namespace dudave::os {

enum class FaultPoint {
  Spawn,      // starting a program (Spawn::start)
  Accept,     // accepting a connection (acceptNow)
  Write,      // every write through writevAll/writeAll, sockets and files alike
  StateFile,  // writing the upgrade's state file, before anything is made
  Pause,      // a session's pause, after its reader has stopped
};
inline constexpr size_t FaultPoints = 5;

// A set of armed failures. Arm one, then install it with FaultScope; calls
// at every point are counted while it is installed.
class Faults {
 public:
  // The calls at `point` after the next `skip` fail with `err`, `times` of
  // them (the rest of them for a negative `times`).
  void fail(FaultPoint point, int err, int skip = 0, int times = 1);
  // How many calls reached `point` while installed, failed ones included.
  int64_t calls(FaultPoint point) const;

  // The errno the current call at `point` fails with, 0 to go on.
  int take(FaultPoint point);

 private:
  struct Arm {
    int err = 0;
    int skip = 0;
    int times = 0;
    int64_t calls = 0;
  };
  mutable Mutex mu_;
  std::array<Arm, FaultPoints> arms_ GUARDED_BY(mu_);
};

// The installed set, null in the program.
inline std::atomic<Faults*> installedFaults{nullptr};

// What a call at `point` fails with: 0 unless a test has armed it.
inline int injectedFault(FaultPoint point) {
  Faults* f = installedFaults.load(std::memory_order_acquire);
  return f ? f->take(point) : 0;
}

// Installs `f` for the lifetime of the scope; one at a time.
class FaultScope {
 public:
  explicit FaultScope(Faults& f) { installedFaults.store(&f, std::memory_order_release); }
  ~FaultScope() { installedFaults.store(nullptr, std::memory_order_release); }
  FaultScope(const FaultScope&) = delete;
  FaultScope& operator=(const FaultScope&) = delete;
};

}  // namespace dudave::os
