#include "base/doorbell.h"

#include <poll.h>

#include <gtest/gtest.h>

using dudave::Doorbell;

namespace {

bool rung(const Doorbell& b) {
  pollfd p{b.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

}  // namespace

// Rings count only while armed, once per arming; arming forgets what rang
// before it.
TEST(Doorbell, WakesOnlyAnArmedSleeperOnce) {
  Doorbell b;
  ASSERT_GE(b.fd(), 0);
  b.ring();
  EXPECT_FALSE(rung(b)) << "nobody asked";

  b.arm();
  EXPECT_FALSE(rung(b));
  b.ring();
  EXPECT_TRUE(rung(b));
  b.ring();
  uint64_t n = 0;
  ASSERT_EQ(::read(b.fd(), &n, sizeof n), static_cast<ssize_t>(sizeof n));
  EXPECT_EQ(n, 1u) << "a burst rings once";

  b.arm();
  b.disarm();
  b.ring();
  EXPECT_FALSE(rung(b)) << "disarmed";
  b.arm();
  b.ring();
  b.arm();
  EXPECT_FALSE(rung(b)) << "a new arming forgets the last ring";
}
