// `dudave serve`: one daemon per user behind its lock, its files, and the
// order of its cleanup.
#include <poll.h>
#include <sys/file.h>

#include <functional>

#include <gtest/gtest.h>

#include "e2e/startup.h"
#include "os/unixsock.h"

using namespace startup;
using testutil::Client;
using testutil::DaemonProc;
using testutil::TempDir;

// The directories are made beforehand with mode 0755, so the 0700 checked below can only come from
// the daemon tightening a directory it finds, not from creating it.
TEST(Serve, FilesModesAndNormalStop) {
  TempDir home;
  ASSERT_EQ(::mkdir((home.path() + "/.kelmo").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir(home.path()).c_str(), 0755), 0);
  DaemonReaper reaper{home.path()};
  DaemonProc d(home.path());
  ASSERT_TRUE(d.ready());

  EXPECT_EQ(mode(dir(home.path())), 0700u);
  EXPECT_EQ(mode(sockFile(home.path())), 0600u);
  EXPECT_EQ(mode(lockFile(home.path())), 0600u);
  // The lock file holds the daemon's pid in decimal and a newline: pid 4321 gives "4321\n".
  EXPECT_EQ(slurp(lockFile(home.path())), std::to_string(d.pid()) + "\n");
  EXPECT_TRUE(lockHeld(home.path()));
  // The working directory is HOME, so the daemon holds no other directory.
  char cwd[4096];
  ssize_t n = ::readlink(("/proc/" + std::to_string(d.pid()) + "/cwd").c_str(), cwd, sizeof cwd);
  ASSERT_GT(n, 0);
  // readlink writes no terminating zero, so the string is built from the returned length.
  EXPECT_EQ(std::string(cwd, static_cast<size_t>(n)), home.path());

  {
    Client c(sockFile(home.path()));
    ASSERT_TRUE(c.ok());
    ASSERT_EQ(c.hello()["ok"], true);
    auto r = c.call({{"op", "shutdown"}});
    EXPECT_EQ(r["ok"], true) << r.dump();
  }
  EXPECT_EQ(d.waitExit(), 0);
  EXPECT_FALSE(exists(sockFile(home.path())));
  // The lock file outlives the daemon with the old pid still in it. Its text alone thus doesn't
  // show that a daemon runs; the held lock does.
  EXPECT_EQ(slurp(lockFile(home.path())), std::to_string(d.pid()) + "\n");
  EXPECT_FALSE(lockHeld(home.path()));
}

// Both daemons are started before either is waited for, so either may get the lock. The test first
// finds out which one ended and then checks the pair in those roles.
TEST(Serve, SecondServeGivesWayQuietly) {
  TempDir home;
  DaemonReaper reaper{home.path()};
  DaemonProc a(home.path()), b(home.path());
  ASSERT_TRUE(a.ready());
  struct stat before;
  // The inode is kept to compare later: a path that still exists could also be a socket removed
  // and bound again.
  ASSERT_EQ(::stat(sockFile(home.path()).c_str(), &before), 0);

  // The loser tries the lock for 3 s, then ends with status 0.
  DaemonProc* winner = nullptr;
  DaemonProc* loser = nullptr;
  ASSERT_TRUE(eventually([&] {
    // Both pairings are tried. If a has ended, the second pair matches and sets winner to &b and
    // loser to &a; while both run, loser stays null and the wait goes on.
    for (auto [w, l] : {std::pair{&a, &b}, std::pair{&b, &a}})
      if (processGone(l->pid())) winner = w, loser = l;
    return loser != nullptr;
  }));
  EXPECT_EQ(loser->waitExit(), 0);
  EXPECT_EQ(lockPid(home.path()), winner->pid());
  // The loser never touched the winner's socket.
  struct stat after;
  ASSERT_EQ(::stat(sockFile(home.path()).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  Client c(sockFile(home.path()));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.hello()["ok"], true);
}

TEST(Serve, TakesOverOnceTheLockIsFree) {
  TempDir home;
  DaemonReaper reaper{home.path()};
  // A stopping daemon still holds the lock for a moment.
  ASSERT_EQ(::mkdir((home.path() + "/.kelmo").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir(home.path()).c_str(), 0700), 0);
  // A flock belongs to the open file, not to the process. Without O_CLOEXEC the daemon started
  // below would inherit the descriptor, and closing it here would not free the lock.
  int lock = ::open(lockFile(home.path()).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  DaemonProc d(home.path());
  // A sleep that only shows nothing happens: a daemon that ignored the lock would have made its socket by now.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(exists(sockFile(home.path())));
  ::close(lock);
  // The same process must come up, with no second start: 300 ms is well inside the 3 s for which a
  // daemon retries the lock.
  ASSERT_TRUE(d.ready());
  EXPECT_EQ(lockPid(home.path()), d.pid());
}

TEST(Serve, StaleSocketIsReplaced) {
  TempDir home;
  DaemonReaper reaper{home.path()};
  {
    DaemonProc dead(home.path());
    ASSERT_TRUE(dead.ready());
    ::kill(dead.pid(), SIGKILL);
    dead.waitExit();
  }
  // SIGKILL leaves the daemon no chance to clean up, so its socket file remains with nobody
  // listening. Both halves are checked first, or the second start would prove nothing.
  ASSERT_TRUE(exists(sockFile(home.path())));
  ASSERT_FALSE(connectable(home.path()));
  DaemonProc d(home.path());
  ASSERT_TRUE(d.ready());
  Client c(sockFile(home.path()));
  EXPECT_EQ(c.hello()["ok"], true);
}

TEST(Serve, ListenFailureIsReported) {
  TempDir tmp;
  // Too long a path for a Unix socket address.
  std::string home = tmp.path() + "/" + std::string(100, 'h');
  // A name of 100 characters is fine for a directory (the limit is 255), but with the parts around
  // it the socket's path exceeds the 108 bytes of sun_path on Linux. So only the bind fails.
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  DaemonReaper reaper{home};
  auto r = testutil::runProgram({testutil::dudaveBin(), "serve"}, testutil::testEnv(home));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "dudave: listen unix " + sockFile(home) + ": bind: invalid argument\n");
  // A start that fails must not leave the lock held, or the next serve would find it taken with no
  // daemon behind it.
  EXPECT_FALSE(lockHeld(home));
}

// Each signal gets a fresh HOME and arrives while a client is connected and a session is open. The
// stop has to close that link, end the shell and remove the socket, and still exit with 0.
TEST(Serve, PoliteSignalsStopCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    TempDir home;
    DaemonReaper reaper{home.path()};
    DaemonProc d(home.path());
    ASSERT_TRUE(d.ready());
    int shell = 0;
    {
      Client c(sockFile(home.path()));
      ASSERT_EQ(c.hello()["ok"], true);
      auto r = c.call({{"op", "open"}, {"key", "k"}}, 30s);
      ASSERT_EQ(r["ok"], true);
      // The pid is kept from the reply to open, since after the stop there is no daemon left to
      // ask.
      shell = r["pid"].get<int>();
      ASSERT_EQ(::kill(d.pid(), sig), 0);
      EXPECT_TRUE(c.waitClosed(20s));
    }
    EXPECT_EQ(d.waitExit(20s), 0) << sig;
    EXPECT_FALSE(exists(sockFile(home.path()))) << sig;
    EXPECT_FALSE(lockHeld(home.path())) << sig;
    EXPECT_TRUE(eventually([&] { return processGone(shell); })) << sig;
  }
}

TEST(Serve, PathsAnotherUserCouldPrepare) {
  struct Case {
    const char* what;
    std::function<void(const std::string& home)> prepare;
    std::string error;  // a part of it
  };
  std::vector<Case> cases = {
      {"socket directory is a link",
       [](const std::string& home) {
         ::mkdir((home + "/.kelmo").c_str(), 0700);
         ::mkdir((home + "/elsewhere").c_str(), 0700);
         ::symlink((home + "/elsewhere").c_str(), dir(home).c_str());
       },
       "not a directory"},
      {"lock file is a link",
       [](const std::string& home) {
         ::mkdir((home + "/.kelmo").c_str(), 0700);
         ::mkdir(dir(home).c_str(), 0700);
         // Known content in the link's target: a daemon that followed the link and wrote its pid
         // would change it.
         std::ofstream(home + "/victim") << "precious";
         ::symlink((home + "/victim").c_str(), lockFile(home).c_str());
       },
       "dudave.lock"},
  };
  // Only root can give a directory to another user, so this case is added just for root.
  if (::geteuid() == 0) {
    cases.push_back({"socket directory of another user",
                     [](const std::string& home) {
                       ::mkdir((home + "/.kelmo").c_str(), 0700);
                       ::mkdir(dir(home).c_str(), 0777);
                       ::chown(dir(home).c_str(), 65534, 65534);
                     },
                     "not by us"});
  }
  for (auto& c : cases) {
    TempDir home;
    DaemonReaper reaper{home.path()};
    c.prepare(home.path());
    auto r = testutil::runProgram({testutil::dudaveBin(), "serve"}, testutil::testEnv(home.path()));
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.what << ": " << r.err;
    EXPECT_FALSE(exists(home.path() + "/elsewhere/dudave.sock")) << c.what;
    // Only the lock file case makes this file; the others skip the check.
    if (exists(home.path() + "/victim")) {
      EXPECT_EQ(slurp(home.path() + "/victim"), "precious") << c.what;
    }
  }
}

TEST(Serve, NoHomeNoDaemon) {
  TempDir cwd;
  for (auto sub : {"serve", "attach"}) {
    // "HOME=" is a variable set to nothing, "" stands for no HOME entry at all; both must give the
    // same error.
    for (std::string home : {"HOME=", ""}) {
      std::vector<std::string> env = {"SHELL=/bin/sh", "PATH=/usr/bin:/bin"};
      if (!home.empty()) env.push_back(home);
      // The exec puts the program in the shell's place, so the status and the error text are its
      // own. The binary's path must be absolute, because the cd comes first.
      auto r = testutil::runProgram(
          {"/bin/sh", "-c", "cd " + cwd.path() + " && exec " + testutil::dudaveBin() + " " + sub}, env);
      EXPECT_EQ(r.status, 1) << sub;
      EXPECT_EQ(r.err, "dudave: HOME is not set\n") << sub;
    }
  }
  // Nothing was made relative to the working directory.
  EXPECT_FALSE(exists(cwd.path() + "/.kelmo"));
}

TEST(Serve, DialTrustsOnlyOurOwnSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "the socket must belong to another user, which only root can arrange";
  TempDir home;
  DaemonReaper reaper{home.path()};
  ASSERT_EQ(::mkdir((home.path() + "/.kelmo").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir(home.path()).c_str(), 0700), 0);
  // Someone else's listener where ours would be.
  auto l = dudave::os::listenUnix(sockFile(home.path()));
  ASSERT_TRUE(l.has_value());
  // The listener is real and would accept a connection as root, so the owner is the only thing
  // that can make the programs refuse it.
  ASSERT_EQ(::chown(sockFile(home.path()).c_str(), 65534, 65534), 0);
  const std::string notOurs = "dial unix " + sockFile(home.path()) + ": not a socket of ours";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"attach"}, "dudave: " + notOurs + "\n"},
      {{"ls"}, "dudave: " + notOurs + "\n"},
      {{"open", "http://h/"}, "dudave: Kelmo is not connected \u2014 open it yourself: http://h/\n"},
  };
  for (const auto& c : cases) {
    // A copy, because the table is const and the messages below still need args[0] to be the
    // subcommand.
    auto args = c.args;
    args.insert(args.begin(), testutil::dudaveBin());
    auto r = testutil::runProgram(args, testutil::testEnv(home.path()));
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
  auto m = testutil::runProgram({testutil::dudaveBin(), "mcp"}, testutil::testEnv(home.path()),
                                "{\"id\":1,\"method\":\"x\"}\n");
  EXPECT_NE(m.err.find(notOurs), std::string::npos) << m.err;
  // Not one of them reached the stranger's listener.
  struct pollfd p {
    l->get(), POLLIN, 0
  };
  // A listening socket polls readable once a connection is queued, even if its client has gone
  // since. A timeout of 0 is enough, as the programs have already ended.
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  // Not taken for a dead daemon's socket either: nothing was started.
  EXPECT_TRUE(servePids(home.path()).empty());
}
