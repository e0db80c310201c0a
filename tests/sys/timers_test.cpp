#include "sys/timers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "sys/event.h"

using namespace std::chrono_literals;
using dudave::sys::Event;
using dudave::sys::Timers;

TEST(Timers, RunInDeadlineOrder) {
  Timers t;
  std::mutex mu;
  std::vector<int> order;
  Event last;
  t.after(60ms, [&] { std::lock_guard lk(mu); order.push_back(3); last.fire(); });
  t.after(0ms, [&] { std::lock_guard lk(mu); order.push_back(1); });
  t.after(20ms, [&] { std::lock_guard lk(mu); order.push_back(2); });
  ASSERT_TRUE(last.waitFor(5s));
  std::lock_guard lk(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(Timers, PendingTimersDieWithTheirOwner) {
  std::atomic<bool> ran = false;
  // Due well after its owner goes, even on a slow sanitizer build.
  { Timers t; t.after(200ms, [&] { ran = true; }); }
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(ran);
}

TEST(Timers, CallbackMayDestroyItsOwner) {
  // The owner's last reference is dropped on the timer thread itself.
  struct Owner { Timers t; };
  auto o = std::make_shared<Owner>();
  Event done;
  std::weak_ptr<Owner> w = o;
  o->t.after(5ms, [held = o, &done]() mutable { held.reset(); done.fire(); });
  o.reset();
  ASSERT_TRUE(done.waitFor(5s));
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(w.expired());
}
