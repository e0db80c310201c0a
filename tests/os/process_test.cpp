#include "os/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/testutil.h"

using namespace dudave::os;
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
  // The limit strikes, on a clock the test moves, once the program has
  // written: however slowly a loaded machine starts the shell, it has spoken
  // by then.
  testutil::TempDir dir;
  const std::string spoke = dir.path() + "/spoke";
  dudave::ManualClock clock;
  auto s = sh("echo early; : > '" + spoke + "'; exec sleep 30", 200ms);
  s.clock = &clock;
  std::optional<decltype(runProcess(s))> r;
  std::thread run([&] { r = runProcess(s); });
  EXPECT_TRUE(testutil::eventually([&] { return ::access(spoke.c_str(), F_OK) == 0; }));
  clock.advance(200ms);
  run.join();
  ASSERT_TRUE(*r);
  auto& result = *r;
  EXPECT_TRUE(result->timedOut);
  EXPECT_EQ(result->out, "early\n");
  EXPECT_EQ(result->code, -1);
  EXPECT_EQ(result->signal, 9);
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
  ASSERT_GE(fd, 3);
  auto r = runProcess(sh("[ -e /proc/$$/fd/" + std::to_string(fd) + " ] && echo leaked; echo done"));
  ::close(fd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "done\n");
}

// What a predecessor in this process left running: reaped when it ends,
// killed with its group at the end of its limit, and never touched when it
// is not our child.
TEST(Process, FinishChildReapsOnlyOurOwn) {
  auto spawn = [](const char* script) {
    pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
      _exit(127);
    }
    setpgid(pid, pid);
    return pid;
  };
  auto gone = [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; };

  pid_t quick = spawn("exit 0");
  finishChild(quick, 10s);
  EXPECT_TRUE(gone(quick));

  // A group member that the limit ends with it, and whose pid we report.
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  pid_t slow = fork();
  if (slow == 0) {
    setpgid(0, 0);
    dup2(out[1], 1);
    execl("/bin/sh", "sh", "-c", "sleep 600 & echo $!; wait", static_cast<char*>(nullptr));
    _exit(127);
  }
  setpgid(slow, slow);
  close(out[1]);
  char buf[32] = {};
  ASSERT_GT(read(out[0], buf, sizeof buf - 1), 0);
  close(out[0]);
  const pid_t member = std::atoi(buf);
  const auto t0 = std::chrono::steady_clock::now();
  finishChild(slow, 300ms);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_TRUE(gone(slow));
  // Not our child: signalled by the group kill, reaped by init (or us as
  // its subreaper, never mind), so wait for it to go.
  auto ended = [](pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = std::fopen(path, "re");
    if (!f) return true;
    char stat[512] = {};
    size_t n = std::fread(stat, 1, sizeof stat - 1, f);
    std::fclose(f);
    const char* paren = std::strrchr(stat, ')');
    return n == 0 || (paren && paren[1] == ' ' && paren[2] == 'Z');
  };
  // Polled: the end of a process not our child announces itself to nobody here.
  EXPECT_TRUE(testutil::eventually([&] { return ended(member); }))
      << "the limit left the group's other process running";

  // Someone else's process (a grandchild of ours) is left alone.
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  pid_t parent = fork();
  if (parent == 0) {
    dup2(out[1], 1);
    execl("/bin/sh", "sh", "-c", "sleep 600 & echo $!", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::memset(buf, 0, sizeof buf);
  ASSERT_GT(read(out[0], buf, sizeof buf - 1), 0);
  close(out[0]);
  waitpid(parent, nullptr, 0);
  const pid_t stranger = std::atoi(buf);
  finishChild(stranger, 0ms);
  EXPECT_EQ(kill(stranger, 0), 0) << "killed a process that is not ours";
  kill(stranger, SIGKILL);
}
