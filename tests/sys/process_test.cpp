/*
 * Runs short shell scripts through runProcess and checks what comes back: exit code, both outputs,
 * timeout and signal, or the error text when nothing could be started. The sh helper builds the
 * options with a ten-second limit unless told otherwise, and tests adjust the rest. A false result
 * means the start failed; a script that exits nonzero or runs out of time still gives a true one.
 */
#include "sys/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

using namespace dudave::sys;
using namespace std::chrono_literals;

namespace {
ProcessOptions sh(const std::string& script, std::chrono::milliseconds limit = 10s) {
  ProcessOptions s;
  s.argv = {"/bin/sh", "-c", script};
  s.limit = limit;
  return s;
}
}  // namespace

TEST(Process, CollectsBothStreamsAndStatus) {
  auto r = runProcess(sh("printf out; printf err >&2; exit 7"));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_FALSE(r->timedOut);
  EXPECT_EQ(r->code, 7);
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
}

TEST(Process, EnvironmentDirectoryAndStdin) {
  auto s = sh("printf '%s|%s|' \"$FOO\" \"$(pwd)\"; cat");
  s.env = std::vector<std::string>{"FOO=bar", "PATH=/usr/bin:/bin"};
  s.dir = "/usr";
  auto r = runProcess(s);
  ASSERT_TRUE(r) << r.error().text;
  // cat reads the null device, so it ends at once with nothing.
  EXPECT_EQ(r->out, "bar|/usr|");
}

TEST(Process, DiscardedStderr) {
  auto s = sh("echo gone >&2; echo kept");
  s.discardStderr = true;
  auto r = runProcess(s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "kept\n");
  EXPECT_EQ(r->err, "");
}

TEST(Process, TimeoutKeepsOutputSoFar) {
  // exec puts sleep in the shell's own process, so no separate child is left holding the output
  // pipe when the limit strikes.
  auto r = runProcess(sh("echo early; exec sleep 30", 200ms));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timedOut);
  EXPECT_EQ(r->out, "early\n");
  // A process ended by SIGKILL has no exit status, hence -1 beside signal 9.
  EXPECT_EQ(r->code, -1);
  EXPECT_EQ(r->signal, 9);
}

TEST(Process, StartFailures) {
  auto s = sh("true");
  s.dir = "/nonexistent-dir-for-test";
  auto r = runProcess(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "chdir /nonexistent-dir-for-test: no such file or directory");

  ProcessOptions missing;
  missing.argv = {"/nonexistent-program"};
  r = runProcess(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "fork/exec /nonexistent-program: no such file or directory");
}

TEST(Process, OnlyTheStandardStreamsAreInherited) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately inheritable
  // Numbers 0 to 2 exist in the child anyway and would look like a leak.
  ASSERT_GE(fd, 3);
  auto r = runProcess(sh("[ -e /proc/$$/fd/" + std::to_string(fd) + " ] && echo leaked; echo done"));
  ::close(fd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "done\n");
}
