/*
 * Pins the socket path built under HOME, the cutting of a " (deleted)" suffix and a build ID that
 * repeats within one process.
 */
#include "cmd/paths.h"

#include <cstdlib>

#include <gtest/gtest.h>

using namespace dudave::cmd;

TEST(Paths, FollowHome) {
  const char* old = std::getenv("HOME");
  // Copied before the first setenv, which may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  setenv("HOME", "/h/u", 1);
  EXPECT_EQ(kelmoDir(), "/h/u/.kelmo");
  EXPECT_EQ(sockDir(), "/h/u/.kelmo/dudave");
  EXPECT_EQ(sockPath(), "/h/u/.kelmo/dudave/dudave.sock");
  setenv("HOME", "/h/u/", 1);
  EXPECT_EQ(sockPath(), "/h/u/.kelmo/dudave/dudave.sock");
  unsetenv("HOME");
  // Without HOME the path turns relative; an empty HOME does the same rather than giving
  // "/.kelmo".
  EXPECT_EQ(sockPath(), ".kelmo/dudave/dudave.sock");
  setenv("HOME", "", 1);
  EXPECT_EQ(kelmoDir(), ".kelmo");
  if (old) setenv("HOME", saved.c_str(), 1);
}

TEST(Paths, TrimDeleted) {
  EXPECT_EQ(trimDeleted("/usr/bin/dudave (deleted)"), "/usr/bin/dudave");
  EXPECT_EQ(trimDeleted("/usr/bin/dudave"), "/usr/bin/dudave");
  EXPECT_EQ(trimDeleted("short"), "short");
  EXPECT_EQ(trimDeleted(" (deleted)"), "");
}

TEST(Paths, BuildIDIsStable) {
  std::string a = buildID(), b = buildID();
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(exePath().empty());
}
