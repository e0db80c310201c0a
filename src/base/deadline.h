// Waiting in poll(2) for at most the time left before a deadline.
#pragma once

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>

namespace dudave {

// Milliseconds for poll until `deadline`: 0 once it has passed; otherwise
// rounded up, so that a wait never ends just short of the deadline and spins
// through its last fraction of a millisecond.
inline int pollMillis(std::chrono::steady_clock::time_point deadline) {
  auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

}  // namespace dudave
