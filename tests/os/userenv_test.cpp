/*
 * Checks the environment lookups by changing this process's real variables; HOME and SHELL are
 * left unset at the end.
 */
#include "os/userenv.h"

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

using namespace dudave;

// Unset and empty read the same: the fallback.
TEST(UserEnv, HomeShellAndFallbacks) {
  ::setenv("HOME", "/h/u", 1);
  ::setenv("SHELL", "/bin/zsh", 1);
  EXPECT_EQ(os::homeDir(), "/h/u");
  EXPECT_EQ(os::loginShell(), "/bin/zsh");
  for (bool empty : {true, false}) {
    if (empty) {
      ::setenv("HOME", "", 1);
      ::setenv("SHELL", "", 1);
    } else {
      ::unsetenv("HOME");
      ::unsetenv("SHELL");
    }
    EXPECT_EQ(os::homeDir(), "") << empty;
    EXPECT_EQ(os::loginShell(), "/bin/sh") << empty;
    EXPECT_EQ(os::envOr("SHELL", "x"), "x") << empty;
  }
  ::setenv("DUDAVE_TEST_VAR", "a=b", 1);
  // The value itself holds "=", so the entry must come back whole, not cut at the second one.
  auto env = os::environment();
  EXPECT_NE(std::find(env.begin(), env.end(), "DUDAVE_TEST_VAR=a=b"), env.end());
}
