#include "session/inqueue.h"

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
