#include "session/inqueue.h"

#include <thread>

#include <gtest/gtest.h>

using dudave::session::InQueue;

TEST(InQueue, BoundedInEntriesAndInBytes) {
  InQueue byCount(3, 1 << 20);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(byCount.tryPush("k"));
  EXPECT_FALSE(byCount.tryPush("k"));

  InQueue byBytes(1024, 10);
  EXPECT_TRUE(byBytes.tryPush(std::string(6, 'a')));
  EXPECT_FALSE(byBytes.tryPush(std::string(5, 'b')));  // dropped whole, not cut
  EXPECT_TRUE(byBytes.tryPush(std::string(4, 'c')));   // exactly at the bound
  // Taken entries give their bytes back.
  EXPECT_EQ(byBytes.pop(), std::string(6, 'a'));
  EXPECT_TRUE(byBytes.tryPush(std::string(6, 'd')));
  byBytes.done();  // the writer's turn ends before it takes the next entry
  EXPECT_EQ(byBytes.pop(), std::string(4, 'c'));
  byBytes.done();
  EXPECT_EQ(byBytes.pop(), std::string(6, 'd'));
  byBytes.done();

  byBytes.close();
  EXPECT_FALSE(byBytes.tryPush("x"));
  EXPECT_EQ(byBytes.pop(), std::nullopt);
}

// Held for a handoff: nothing is handed out or written through, the entry
// whose write was held goes back to the head, and pending() is the input in
// the order the shell must get it.
TEST(InQueue, HeldKeepsEverythingInOrderUntilReleased) {
  InQueue q(1024, 1 << 20);
  ASSERT_TRUE(q.tryPush("one,"));
  auto first = q.pop();  // the writer's turn, cut short by the hold
  ASSERT_EQ(first, "one,");
  q.hold();
  bool wroteThrough = false;
  EXPECT_TRUE(q.push("two,", [&](std::string_view) {
    wroteThrough = true;
    return size_t{0};
  }));
  EXPECT_FALSE(wroteThrough);
  EXPECT_FALSE(q.waitIdle(std::chrono::milliseconds(10)));
  q.requeue("ne,");  // "o" was written before the hold
  EXPECT_TRUE(q.waitIdle(std::chrono::milliseconds(0)));
  EXPECT_EQ(q.pending(), "ne,two,");

  std::optional<std::string> next;
  std::thread writer([&] { next = q.pop(); });
  q.release();
  writer.join();
  EXPECT_EQ(next, "ne,");
  q.done();
  EXPECT_EQ(q.pop(), "two,");
  q.done();
  // A queue that a new program starts with takes what was carried over,
  // ahead of everything typed later, whatever its bounds.
  InQueue fresh(1, 4);
  ASSERT_TRUE(fresh.tryPush("late"));
  fresh.requeue("carried");
  EXPECT_EQ(fresh.pending(), "carriedlate");
}
