/*
 * Sets, empties and unsets HOME and SHELL, then checks what the sys lookups return; the changes
 * stay in this process's environment afterwards.
 */
#include "sys/userenv.h"

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

using namespace dudave;

// Unset and empty read the same: the fallback.
TEST(UserEnv, HomeShellAndFallbacks) {
  ::setenv("HOME", "/h/u", 1);
  ::setenv("SHELL", "/bin/zsh", 1);
  EXPECT_EQ(sys::homeDir(), "/h/u");
  EXPECT_EQ(sys::loginShell(), "/bin/zsh");
  for (bool empty : {true, false}) {
    if (empty) {
      ::setenv("HOME", "", 1);
      ::setenv("SHELL", "", 1);
    } else {
      ::unsetenv("HOME");
      ::unsetenv("SHELL");
    }
    EXPECT_EQ(sys::homeDir(), "") << empty;
    EXPECT_EQ(sys::loginShell(), "/bin/sh") << empty;
    EXPECT_EQ(sys::envOr("SHELL", "x"), "x") << empty;
  }
  ::setenv("DUDAVE_TEST_VAR", "a=b", 1);
  // The value has an equals sign of its own, so an entry cut at the second one would not match.
  auto env = sys::environment();
  EXPECT_NE(std::find(env.begin(), env.end(), "DUDAVE_TEST_VAR=a=b"), env.end());
}
