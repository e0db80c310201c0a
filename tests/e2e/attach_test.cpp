// `dudave attach`: connect or start a daemon, then carry the standard
// streams over the socket.
#include <algorithm>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "e2e/startup.h"
#include "os/io.h"

using namespace startup;
using testutil::DaemonProc;
using testutil::TempDir;

TEST(Attach, StartsADaemonThatOutlivesIt) {
  TempDir home;
  DaemonReaper reaper{home.path()};
  int daemonPid = 0;
  {
    AttachProc a(home.path());
    a.write(helloFrame(7));
    auto reply = a.readJSON();
    ASSERT_TRUE(reply.is_object()) << a.stderrText();
    EXPECT_EQ(reply["id"], 7);
    EXPECT_EQ(reply["ok"], true);

    daemonPid = lockPid(home.path());
    ASSERT_GT(daemonPid, 0);
    EXPECT_NE(daemonPid, a.pid());
    // Detached: a session of its own, away from attach's terminal.
    EXPECT_EQ(sessionOf(daemonPid), daemonPid);

    // The end of attach's input ends the link, and attach with it.
    a.closeInput();
    EXPECT_TRUE(a.drainToEOF());
    EXPECT_EQ(a.wait(), 0);
    EXPECT_EQ(a.stderrText(), "");
  }
  EXPECT_FALSE(processGone(daemonPid));
  EXPECT_TRUE(connectable(home.path()));
  EXPECT_EQ(servePids(home.path()), std::vector<int>{daemonPid});
}

TEST(Attach, RunningDaemonIsUsedAsIs) {
  TempDir home;
  DaemonReaper reaper{home.path()};
  DaemonProc d(home.path());
  ASSERT_TRUE(d.ready());
  AttachProc a(home.path());
  a.write(helloFrame());
  EXPECT_EQ(a.readJSON()["ok"], true);
  a.closeInput();
  EXPECT_EQ(a.wait(), 0);
  EXPECT_EQ(lockPid(home.path()), d.pid());
  EXPECT_EQ(slurp(logFile(home.path())), "");
}

TEST(Attach, StaleSocketAfterAKilledDaemon) {
  TempDir home;
  DaemonReaper reaper{home.path()};
  int oldPid;
  {
    DaemonProc dead(home.path());
    ASSERT_TRUE(dead.ready());
    oldPid = dead.pid();
    ::kill(dead.pid(), SIGKILL);
    dead.waitExit();
  }
  ASSERT_TRUE(exists(sockFile(home.path())));
  AttachProc a(home.path());
  a.write(helloFrame());
  EXPECT_EQ(a.readJSON()["ok"], true) << a.stderrText();
  int pid = lockPid(home.path());
  EXPECT_NE(pid, oldPid);
  EXPECT_FALSE(processGone(pid));
}

TEST(Attach, TwoAtOnceShareOneDaemon) {
  TempDir home;
  DaemonReaper reaper{home.path()};
  AttachProc a(home.path()), b(home.path());
  a.write(helloFrame(1));
  b.write(helloFrame(2));
  auto ra = a.readJSON(), rb = b.readJSON();
  EXPECT_EQ(ra["ok"], true) << a.stderrText();
  EXPECT_EQ(rb["ok"], true) << b.stderrText();
  // Both spawned a daemon; the one that lost the lock leaves quietly.
  EXPECT_TRUE(eventually([&] { return servePids(home.path()).size() == 1; }));
  EXPECT_EQ(servePids(home.path()), std::vector<int>{lockPid(home.path())});
  EXPECT_EQ(slurp(logFile(home.path())), "");
  // Whichever hello came second replaced the first client, whose attach
  // then ends; the other ends with its input.
  a.closeInput();
  b.closeInput();
  EXPECT_EQ(a.wait(), 0);
  EXPECT_EQ(b.wait(), 0);
}

TEST(Attach, SpawnFailureIsReported) {
  TempDir tmp;
  // HOME is a file: no directory can be made under it.
  std::string home = tmp.path() + "/file";
  ASSERT_TRUE(
      dudave::os::writeAll(dudave::UniqueFd(::open(home.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)).get(), "x"));
  auto r = testutil::runProgram({testutil::dudaveBin(), "attach"}, testutil::testEnv(home));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "dudave: mkdir " + home + ": not a directory\n");
  EXPECT_EQ(r.out, "");
}

// The environment a daemon starts with is every later pane's. One started
// for an agent's tool bridge gets a login's variables only; one started by
// `attach` (the user's own ssh session) gets all of them.
TEST(Attach, WhatAnAutoStartedDaemonInherits) {
  struct Case {
    const char* command;
    bool agentsOwnKept;
  };
  for (const Case& c : {Case{"mcp", false}, Case{"attach", true}}) {
    SCOPED_TRACE(c.command);
    TempDir home;
    DaemonReaper reaper{home.path()};
    const std::string path = "PATH=" + home.path() + "/.kelmo/bin:/usr/bin:/bin";
    CommandProc p(home.path(), {c.command},
                  {path, "AGENT_API_KEY=secret", "SSH_TTY=/dev/pts/77", "KELMO_PANE=p1", "USER=ann", "LOGNAME=ann",
                   "TZ=Europe/Paris", "LC_TIME=C", "LANG=C.UTF-8"});
    int pid = 0;
    ASSERT_TRUE(eventually(
        [&] {
          auto pids = servePids(home.path());
          pid = pids.empty() ? 0 : pids[0];
          return pid > 0 && connectable(home.path());
        },
        30s));
    std::string environ = slurp("/proc/" + std::to_string(pid) + "/environ");
    std::vector<std::string> env;
    for (size_t b = 0, e; b < environ.size(); b = e + 1) {
      e = environ.find('\0', b);
      env.push_back(environ.substr(b, e - b));
    }
    std::sort(env.begin(), env.end());
    if (c.agentsOwnKept) {
      for (const std::string& kv : {std::string("AGENT_API_KEY=secret"), std::string("SSH_TTY=/dev/pts/77"), path})
        EXPECT_NE(std::find(env.begin(), env.end(), kv), env.end()) << kv;
    } else {
      // The shim's directory comes back with each pane; it is not the daemon's.
      EXPECT_EQ(env, (std::vector<std::string>{"HOME=" + home.path(), "LANG=C.UTF-8", "LC_TIME=C", "LOGNAME=ann",
                                               "PATH=/usr/bin:/bin", "SHELL=/bin/sh", "TZ=Europe/Paris", "USER=ann"}));
    }
  }
}
