/*
 * Pins down how paths are cleaned, joined and split, mostly at the edges: empty, root and `..`.
 */
#include "base/path.h"

#include <gtest/gtest.h>

using namespace dudave;

// At the root `..` vanishes, but a relative path keeps what it cannot resolve: in a/b/../../../c
// two cancel b and a, leaving ../c.
TEST(Path, Clean) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"a/./b/.", "a/b"},
      {"/a/b/../c", "/a/c"},
      {"/../a", "/a"},
      {"../a", "../a"},
      {"a/../..", ".."},
      {"a/..", "."},
      {"./", "."},
      {"a/b/../../../c", "../c"},
  };
  for (auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST(Path, JoinDirBase) {
  EXPECT_EQ(joinPath({"/home/u", "a/../b"}), "/home/u/b");
  EXPECT_EQ(joinPath({"", "docs/a"}), "docs/a");
  EXPECT_EQ(joinPath({"/home/u", ""}), "/home/u");
  // Joining only empty parts stays empty, unlike cleaning an empty path, which gives a dot.
  EXPECT_EQ(joinPath({"", ""}), "");
  EXPECT_EQ(dirName("/a/b/c"), "/a/b");
  EXPECT_EQ(dirName("/a"), "/");
  EXPECT_EQ(dirName("c"), ".");
  EXPECT_EQ(dirName("/x/../y/f"), "/y");
  EXPECT_EQ(baseName("/a/b/"), "b");
  EXPECT_EQ(baseName("///"), "/");
  EXPECT_EQ(baseName(""), ".");
  EXPECT_EQ(baseName("f"), "f");
}
