// The hand-driven clock's count of waiters, which tests rely on to know that
// a move was taken in before they make the next one.
#include "base/clock.h"

#include <atomic>
#include <semaphore>
#include <thread>

#include <gtest/gtest.h>

#include "base/thread_annotations.h"
#include "support/testutil.h"

using namespace std::chrono_literals;
using dudave::CondVar;
using dudave::ManualClock;
using dudave::Mutex;

// A wait whose deadline a move leaves far ahead is counted again only once
// it has woken and looked at the new time, not merely because its deadline
// is still ahead: counted at once, the next move could come before it ever
// looked.
TEST(ManualClock, AWaitCountsOnceItHasTakenTheMoveIn) {
  ManualClock clock;
  Mutex mu;
  CondVar cv;
  const auto start = clock.now();
  std::atomic<bool> looking = false;
  std::binary_semaphore letLook(0);
  std::thread waiter([&] {
    std::unique_lock lk(mu);
    // The condition is looked at first once the waiter has woken from a
    // move; held there (with its lock let go, as a wait would), it has not
    // looked at the new time yet.
    clock.waitUntil(lk, cv, start + 1h, [&]() NO_THREAD_SAFETY_ANALYSIS {
      if (clock.now() > start && !looking.exchange(true)) {
        mu.unlock();
        letLook.acquire();
        mu.lock();
      }
      return false;
    });
  });
  ASSERT_TRUE(clock.awaitWaiters(1));
  clock.advance(1min);
  ASSERT_TRUE(testutil::eventually([&] { return looking.load(); }));
  EXPECT_EQ(clock.waitersAhead(), 0u) << "counted before it looked";
  letLook.release();
  ASSERT_TRUE(clock.awaitWaiters(1));

  // A poll counts while it holds an event taken since the latest move.
  auto held = clock.nextMove(start + 1h);
  EXPECT_EQ(clock.waitersAhead(), 2u);
  clock.advance(1min);
  ASSERT_TRUE(clock.awaitWaiters(1));
  EXPECT_EQ(clock.waitersAhead(), 1u) << "a poll that has not taken the move in";
  held = clock.nextMove(start + 1h);
  EXPECT_EQ(clock.waitersAhead(), 2u);

  // Past its deadline the wait is over, and so is the poll's.
  clock.advance(1h);
  waiter.join();
  held = clock.nextMove(start + 1h);
  EXPECT_EQ(clock.waitersAhead(), 0u);
}
