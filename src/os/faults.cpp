/*
 * Keeps a countdown per fault point under one mutex: fail sets it, and take counts the call, then
 * uses up skips before failures.
 */
#include "os/faults.h"

namespace dudave::os {

void Faults::fail(FaultPoint point, int err, int skip, int times) {
  std::lock_guard lk(mu_);
  auto& a = arms_[static_cast<size_t>(point)];
  a.err = err;
  a.skip = skip;
  a.times = times;
}

int64_t Faults::calls(FaultPoint point) const {
  std::lock_guard lk(mu_);
  return arms_[static_cast<size_t>(point)].calls;
}

int Faults::take(FaultPoint point) {
  std::lock_guard lk(mu_);
  auto& a = arms_[static_cast<size_t>(point)];
  ++a.calls;
  if (a.times == 0) return 0;
  // With skip 2 and times 1, the third call fails.
  if (a.skip > 0) {
    --a.skip;
    return 0;
  }
  if (a.times > 0) --a.times;
  return a.err;
}

}  // namespace dudave::os
