#include "os/detached.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "os/io.h"
#include "support/testutil.h"

using namespace dudave;
using namespace std::chrono_literals;

TEST(Detached, NewSessionNullInputOutputToFileAndReaped) {
  testutil::TempDir dir;
  std::string log = dir.path() + "/out.log";
  UniqueFd out(open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(out);
  ASSERT_TRUE(os::writeAll(out.get(), "before\n"));
  // The script reports its pid, its session, its standard input and its
  // blocked and ignored signals, which must not be ours.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto oldPipe = signal(SIGPIPE, SIG_IGN);
  auto st = os::spawnDetached({"/bin/sh", "-c",
                               "echo $$; cut -d' ' -f6 /proc/$$/stat; readlink /proc/$$/fd/0; "
                               "grep -E '^(SigBlk|SigIgn)' /proc/$$/status | tr -d '\\t'; cat; echo err >&2; echo end"},
                              out.get());
  signal(SIGPIPE, oldPipe);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(st) << st.error().text;
  out.reset();

  std::string text;
  ASSERT_TRUE(testutil::eventually([&] {
    text = os::readFile(log).value_or("");
    return text.find("end\n") != std::string::npos;
  })) << text;
  std::istringstream in(text);
  std::string before, pid, sid, stdinPath, blk, ign;
  in >> before >> pid >> sid >> stdinPath >> blk >> ign;
  EXPECT_EQ(before, "before");
  EXPECT_EQ(sid, pid);
  EXPECT_EQ(stdinPath, "/dev/null");
  EXPECT_EQ(blk, "SigBlk:0000000000000000");
  // Signals 1-31; glibc's posix_spawn leaves its own two internal real-time
  // signals ignored, and the next glibc program takes them over.
  ASSERT_EQ(ign.rfind("SigIgn:", 0), 0u);
  EXPECT_EQ(std::stoull(ign.substr(7), nullptr, 16) & 0x7fffffff, 0u) << ign;
  EXPECT_NE(text.find("err\nend\n"), std::string::npos);
  // Reaped: no zombie stays behind under our pid.
  EXPECT_TRUE(testutil::eventually([&] { return kill(std::stoi(pid), 0) != 0; }));
}

TEST(Detached, MissingProgram) {
  testutil::TempDir dir;
  auto st = os::spawnDetached({dir.path() + "/nope", "serve"}, 2);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "fork/exec " + dir.path() + "/nope: no such file or directory");
}
