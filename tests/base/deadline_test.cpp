#include "base/deadline.h"

#include <climits>

#include <gtest/gtest.h>

using namespace dudave;
using Clock = std::chrono::steady_clock;

// A wait that ends short of the deadline would spin: what is left is rounded
// up, and only a deadline that has passed gives 0.
TEST(Deadline, PollMillisRoundsUp) {
  EXPECT_EQ(pollMillis(Clock::now() - std::chrono::seconds(1)), 0);
  // A fraction of a millisecond is a whole one (or nothing, once passed).
  EXPECT_LE(pollMillis(Clock::now() + std::chrono::microseconds(10)), 1);
  // Never more than what is left, rounded up; a loaded machine may take a
  // while between the two clock reads.
  int ms = pollMillis(Clock::now() + std::chrono::microseconds(5'000'500));
  EXPECT_LE(ms, 5001);
  EXPECT_GT(ms, 4000);
  EXPECT_EQ(pollMillis(Clock::now() + std::chrono::hours(24 * 365 * 100)), INT_MAX);
}
