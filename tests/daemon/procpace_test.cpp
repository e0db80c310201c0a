// Which sessions a pass of the process watch looks at, pass after pass.
#include "daemon/procpace.h"

#include <gtest/gtest.h>

using dudave::daemon::ProcPace;
using namespace std::chrono_literals;

namespace {

constexpr auto Beat = 15s;
constexpr auto Pass = 1500ms;

}  // namespace

TEST(ProcPace, ActivityChoosesTheSessionsUntilTheSlowBeat) {
  ProcPace pace(Beat);
  auto t = ProcPace::Clock::time_point{} + 100s;
  std::vector<ProcPace::Mark> m = {{"a", 10, 0}, {"b", 11, 0}, {"c", 12, 5}};
  using Look = std::vector<bool>;

  ASSERT_TRUE(pace.due(m, t));
  EXPECT_EQ(pace.slowDue(), ProcPace::Clock::time_point{}) << "the first pass is the slow beat";
  // New sessions count as active: the first pass and the two after it.
  for (int i = 0; i < 3; ++i, t += Pass) EXPECT_EQ(pace.plan(m, t), Look({true, true, true})) << i;
  EXPECT_FALSE(pace.due(m, t)) << "no activity, no pass";
  EXPECT_EQ(pace.slowDue(), t - 3 * Pass + Beat);

  // "b" shows activity once: it is looked at in that pass and the two after.
  m[1].activity = 1;
  const Look onlyB = {false, true, false};
  for (int i = 0; i < 3; ++i, t += Pass) {
    ASSERT_TRUE(pace.due(m, t)) << i;
    EXPECT_EQ(pace.plan(m, t), onlyB) << i;
    EXPECT_EQ(pace.hot(), i < 2) << "the next pass looks at \"b\" whatever happens";
  }
  EXPECT_FALSE(pace.due(m, t));

  // A new session, and a key that names another shell now, are met afresh;
  // a session gone from the list is forgotten.
  m = {{"a", 10, 0}, {"b", 21, 1}, {"d", 13, 0}};
  ASSERT_TRUE(pace.due(m, t));
  EXPECT_EQ(pace.plan(m, t), Look({false, true, true}));
  m.push_back({"c", 12, 5});
  EXPECT_EQ(pace.plan(m, t + Pass), Look({false, true, true, true}));

  // The slow beat looks at everything, and is then a beat away again.
  t = pace.slowDue();
  m.pop_back();
  ASSERT_TRUE(pace.due(m, t));
  EXPECT_EQ(pace.plan(m, t), Look({true, true, true}));
  EXPECT_EQ(pace.slowDue(), t + Beat);
  EXPECT_FALSE(pace.hot());
  EXPECT_FALSE(pace.due(m, t + Pass));
  EXPECT_FALSE(pace.due({}, t + Pass)) << "no session, nothing due before the beat";
}
