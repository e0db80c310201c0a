#include "os/spawn.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "os/io.h"
#include "support/testutil.h"

using namespace dudave;

namespace {

// Reads the child's standard output to its end and reaps it.
std::string outputOf(pid_t pid, UniqueFd& rd) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = os::readSome(rd.get(), buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  int st;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return out;
}

}  // namespace

// The arrays handed to exec, the directory, the group and the standard
// output reach the program as given.
TEST(Spawn, ArgvEnvDirectoryAndGroup) {
  testutil::TempDir dir;
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd rd(p[0]), wr(p[1]);

  os::Spawn s(os::SpawnGroup::NewProcessGroup);
  ASSERT_TRUE(s.chdir(dir.path()));
  s.dup2(wr.get(), 1);
  const std::vector<std::string> env = {"FOO=bar", "PATH=/usr/bin:/bin"};
  auto pid = s.start(
      "sh", {"sh", "-c", R"(read -r _ _ _ _ pgrp _ < /proc/$$/stat; echo "$1|$FOO|$PWD|$pgrp|$$")", "_", "two words"},
      &env, /*searchPath=*/true);
  ASSERT_TRUE(pid) << pid.error().text;
  wr.reset();
  const std::string id = std::to_string(*pid);
  EXPECT_EQ(outputOf(*pid, rd), "two words|bar|" + dir.path() + "|" + id + "|" + id + "\n");
}

TEST(Spawn, StartFailures) {
  testutil::TempDir dir;
  {
    os::Spawn s(os::SpawnGroup::NewSession);
    auto st = s.chdir(dir.path() + "/missing");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "chdir " + dir.path() + "/missing: no such file or directory");
  }
  {
    // Without the search a bare name is a path in the working directory.
    os::Spawn s(os::SpawnGroup::NewSession);
    auto pid = s.start("sh", {"sh", "-c", "exit 0"}, nullptr);
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error().text, "fork/exec sh: no such file or directory");
  }
  {
    // A file action that cannot be recorded fails the start; nothing runs.
    os::Spawn s(os::SpawnGroup::NewSession);
    s.dup2(-1, 1);
    auto pid = s.start("/bin/sh", {"/bin/sh", "-c", "exit 0"}, nullptr);
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error().text, "fork/exec /bin/sh: bad file descriptor");
  }
}
