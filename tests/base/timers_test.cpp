#include "base/timers.h"

#include <atomic>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/event.h"
#include "base/mutex.h"
#include "support/testutil.h"

using namespace std::chrono_literals;
using dudave::Event;
using dudave::ManualClock;
using dudave::Timers;

TEST(Timers, RunInDeadlineOrderAtTheirDeadlines) {
  // Declared before the timers, so that they outlive the timer thread.
  ManualClock clock;
  dudave::Mutex mu;
  std::vector<int> order;
  Event ran[3];
  Timers t(clock);
  auto note = [&](int n) {
    std::lock_guard lk(mu);
    order.push_back(n);
    ran[n - 1].fire();
  };
  auto seen = [&] {
    std::lock_guard lk(mu);
    return order;
  };
  t.after(1200ms, [&] { note(3); });
  t.after(0ms, [&] { note(1); });
  t.after(600ms, [&] { note(2); });
  ASSERT_TRUE(ran[0].waitFor(30s));
  // The thread waits for the next deadline: nothing else is due yet.
  ASSERT_TRUE(clock.awaitWaiters(1));
  clock.advance(599ms);
  ASSERT_TRUE(clock.awaitWaiters(1));
  EXPECT_EQ(seen(), (std::vector<int>{1}));
  clock.advance(1ms);
  ASSERT_TRUE(ran[1].waitFor(30s));
  ASSERT_TRUE(clock.awaitWaiters(1));
  EXPECT_EQ(seen(), (std::vector<int>{1, 2}));
  clock.advance(600ms);
  ASSERT_TRUE(ran[2].waitFor(30s));
  EXPECT_EQ(seen(), (std::vector<int>{1, 2, 3}));
}

TEST(Timers, PendingTimersDieWithTheirOwner) {
  ManualClock clock;
  std::atomic<bool> ran = false;
  {
    Timers t(clock);
    t.after(30s, [&] { ran = true; });
    ASSERT_TRUE(clock.awaitWaiters(1));
  }
  // The owner's end waits for the timer thread, so nothing can run after it.
  clock.advance(1h);
  EXPECT_FALSE(ran);
}

TEST(Timers, CallbackMayDestroyItsOwner) {
  // The owner's last reference is dropped on the timer thread itself.
  struct Owner {
    explicit Owner(const ManualClock& c) : t(c) {}
    Timers t;
  };
  ManualClock clock;
  auto o = std::make_shared<Owner>(clock);
  Event done;
  std::weak_ptr<Owner> w = o;
  o->t.after(5ms, [held = o, &w, &done]() mutable {
    held.reset();
    // The owner, and its timers with it, went with that reset, on this
    // very thread, which must not have tried to join itself.
    if (w.expired()) done.fire();
  });
  o.reset();
  clock.advance(5ms);
  EXPECT_TRUE(done.waitFor(30s));
}

TEST(Timers, CancelledTimerNeitherRunsNorWakesTheThread) {
  ManualClock clock;
  std::atomic<int> ran = 0;
  Event second;
  Timers t(clock);
  const auto start = clock.now();
  auto first = t.after(10s, [&] { ran += 1; });
  ASSERT_TRUE(first);
  ASSERT_TRUE(t.after(20s, [&] {
    ran += 2;
    second.fire();
  }));
  ASSERT_TRUE(clock.awaitWaiters(1));
  EXPECT_TRUE(t.cancel(*first));
  EXPECT_FALSE(t.cancel(*first)) << "dropped already";
  // The thread now waits for the second deadline alone.
  auto waits = [&] { return clock.deadlinesAhead() == std::vector{start + 20s}; };
  ASSERT_TRUE(testutil::eventually(waits));
  clock.advance(10s);
  ASSERT_TRUE(clock.awaitWaiters(1));
  EXPECT_EQ(ran, 0);
  clock.advance(10s);
  ASSERT_TRUE(second.waitFor(30s));
  EXPECT_EQ(ran, 2);
}
