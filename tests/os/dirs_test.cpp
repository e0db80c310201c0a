/*
 * Checks that os::mkdirAll gives the levels it makes the asked mode, accepts a directory already
 * there, and fails at a component that is a file.
 */
#include "os/dirs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "os/io.h"
#include "support/testutil.h"

using namespace dudave;

TEST(Dirs, MkdirAll) {
  testutil::TempDir dir;
  std::string p = dir.path() + "/a/b/c";
  ASSERT_TRUE(os::mkdirAll(p, 0700));
  for (auto q : {dir.path() + "/a", p}) {
    struct stat st;
    ASSERT_EQ(stat(q.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << q;
  }
  EXPECT_TRUE(os::mkdirAll(p, 0700));
  ASSERT_TRUE(os::writeAll(UniqueFd(open((p + "/f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)).get(), ""));
  // The error names the file in the way, not the longer path asked for.
  auto r = os::mkdirAll(p + "/f/g", 0700);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "mkdir " + p + "/f: not a directory");
}
