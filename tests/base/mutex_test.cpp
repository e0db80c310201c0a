#include "base/mutex.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using dudave::CondVar;
using dudave::Mutex;

namespace {

// Whether another thread finds `m` taken: a lock's state seen from outside,
// as the threads it guards against see it.
bool takenElsewhere(Mutex& m) {
  bool got = false;
  std::thread([&] {
    if (m.try_lock()) {
      got = true;
      m.unlock();
    }
  }).join();
  return !got;
}

}  // namespace

// A wait lends the lock to the condition variable and must hand it back
// held: a waiter that came back without it would touch guarded state
// unlocked, and its unique_lock would unlock it a second time.
TEST(CondVar, WaitReturnsWithTheLockHeld) {
  struct {
    Mutex mu;
    CondVar cv;
    bool ready GUARDED_BY(mu) = false;
  } s;
  std::thread notifier([&] {
    std::lock_guard lk(s.mu);
    s.ready = true;
    s.cv.notify_all();
  });
  std::unique_lock lk(s.mu);
  s.cv.wait(lk, [&]() REQUIRES(s.mu) { return s.ready; });
  EXPECT_TRUE(lk.owns_lock());
  EXPECT_TRUE(takenElsewhere(s.mu));
  lk.unlock();
  EXPECT_FALSE(takenElsewhere(s.mu));
  notifier.join();
}

TEST(CondVar, TimedWaitsGiveThePredicateOrTheTimeout) {
  Mutex mu;
  CondVar cv;
  std::unique_lock lk(mu);
  EXPECT_FALSE(cv.wait_for(lk, 20ms, [] { return false; }));
  EXPECT_TRUE(cv.wait_for(lk, 1h, [] { return true; }));  // at once: not a wait for an hour
  EXPECT_EQ(cv.wait_until(lk, std::chrono::steady_clock::now() - 1s), std::cv_status::timeout);
  EXPECT_FALSE(cv.wait_until(lk, std::chrono::system_clock::now() + 20ms, [] { return false; }));
  // Every way out of a wait leaves the caller holding the lock.
  EXPECT_TRUE(lk.owns_lock());
  EXPECT_TRUE(takenElsewhere(mu));
}

namespace {

// Moves a lock between objects and lets one go unreleased, which the
// analysis does not follow (the tree does neither).
void ownershipMoves() NO_THREAD_SAFETY_ANALYSIS {
  Mutex mu;
  {
    std::unique_lock lk(mu, std::defer_lock);
    EXPECT_FALSE(lk.owns_lock());
    EXPECT_FALSE(takenElsewhere(mu));
    lk.lock();
    EXPECT_TRUE(takenElsewhere(mu));
    std::unique_lock moved(std::move(lk));
    EXPECT_FALSE(lk.owns_lock());
    EXPECT_EQ(lk.mutex(), nullptr);
    EXPECT_TRUE(moved.owns_lock());
    EXPECT_EQ(moved.mutex(), &mu);
  }  // only `moved` unlocks
  EXPECT_FALSE(takenElsewhere(mu));

  Mutex* kept;
  {
    std::unique_lock lk(mu);
    kept = lk.release();  // no longer its to unlock
  }
  EXPECT_EQ(kept, &mu);
  EXPECT_TRUE(takenElsewhere(mu));
  std::unique_lock adopt(mu, std::adopt_lock);
  adopt.unlock();
  EXPECT_FALSE(takenElsewhere(mu));
}

}  // namespace

// The unique_lock of a Mutex keeps the standard's contract: the states a
// caller can put it in, and exactly one unlock for a lock it still owns.
TEST(UniqueLock, FollowsWhatItOwns) { ownershipMoves(); }
