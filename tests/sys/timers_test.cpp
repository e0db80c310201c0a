#include "sys/timers.h"

#include <atomic>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "sys/event.h"

using namespace std::chrono_literals;
using dudave::sys::Event;
using dudave::sys::Timers;

TEST(Timers, RunInDeadlineOrder) {
  // Declared before the timers, so that they outlive the timer thread.
  std::mutex mu;
  std::vector<int> order;
  Event all;
  Timers t;
  auto note = [&](int n) {
    std::lock_guard lk(mu);
    order.push_back(n);
    if (order.size() == 3) all.fire();
  };
  // Deadlines far enough apart that a slow start between two calls (a
  // loaded sanitizer build) cannot swap them.
  t.after(1200ms, [&] { note(3); });
  t.after(0ms, [&] { note(1); });
  t.after(600ms, [&] { note(2); });
  ASSERT_TRUE(all.waitFor(10s));
  std::lock_guard lk(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(Timers, PendingTimersDieWithTheirOwner) {
  std::atomic<bool> ran = false;
  // Due long after its owner goes, however slow the build; the owner's end
  // waits for the timer thread, so nothing can run after it.
  {
    Timers t;
    t.after(30s, [&] { ran = true; });
  }
  EXPECT_FALSE(ran);
}

TEST(Timers, CallbackMayDestroyItsOwner) {
  // The owner's last reference is dropped on the timer thread itself.
  struct Owner {
    Timers t;
  };
  auto o = std::make_shared<Owner>();
  Event done;
  std::weak_ptr<Owner> w = o;
  o->t.after(5ms, [held = o, &done]() mutable {
    held.reset();
    done.fire();
  });
  o.reset();
  ASSERT_TRUE(done.waitFor(5s));
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(w.expired());
}
