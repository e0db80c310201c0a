// The watch across passes against the one-shot computation, side by side on
// real processes whose trees and sockets change between passes.
#include "procwatch/watch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "procwatch/family.h"
#include "procwatch/observe.h"
#include "support/testutil.h"

using namespace dudave::procwatch;
using procwatch_test::Family;
using procwatch_test::listenLoopback;
using procwatch_test::setComm;

namespace {

using Seen = std::vector<std::pair<int, std::string>>;

Seen portsOf(const std::map<int, std::vector<Port>>& all, int pid) {
  Seen out;
  if (auto it = all.find(pid); it != all.end())
    for (auto& p : it->second) out.emplace_back(p.number, p.process);
  return out;
}

Seen sorted(Seen s) {
  std::ranges::sort(s);
  return s;
}

// The watch and the computation from nothing side by side: two passes of
// the watch at each state (the one that meets the change and one that only
// confirms), each of which must equal ListenPorts.
struct Differential {
  explicit Differential(std::vector<int> p) : pids(std::move(p)) {}

  std::vector<int> pids;
  PortWatch watch;
  int passes = 0, full = 0;

  // With `churn`, many short-lived processes come and go before the first
  // pass, as on a host that builds: the pass then lists the new pids that
  // still run instead of looking up each.
  void check(int root, const Seen& want, const std::string& step, bool churn = false) {
    for (int i = 0; churn && i < 40; ++i) {
      int pid = fork();
      if (pid == 0) _exit(0);
      waitpid(pid, nullptr, 0);
    }
    for (int i = 0; i < 2; ++i) {
      auto got = watch.pass(pids);
      passes++;
      full += watch.lastFull();
      auto ref = listenPorts(pids);
      EXPECT_EQ(got.size(), ref.size()) << step;
      for (auto& [pid, ports] : ref) EXPECT_EQ(portsOf(got, pid), portsOf(ref, pid)) << step << ", pass " << i;
      EXPECT_EQ(portsOf(ref, root), want) << step;
    }
  }
};

// The pty's slave becomes the calling process's terminal in a new session,
// as a session's shell has it.
void becomeSessionLeader(int master, int slave) {
  close(master);
  setsid();
  ioctl(slave, TIOCSCTTY, 0);
  close(slave);
}

// Runs `body` as pid 1 of a new pid namespace with its own /proc, in new
// user and mount namespaces as an unprivileged user may make them; there
// the next pid can be chosen. The body's exit status, or 77 when the host
// allows no such namespaces.
int inPidNamespace(const std::function<int()>& body) {
  uid_t uid = getuid();
  gid_t gid = getgid();
  int pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID) != 0) _exit(77);
    auto put = [](const char* path, const std::string& text) {
      std::ofstream f(path);
      f << text;
      return static_cast<bool>(f.flush());
    };
    if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      _exit(77);
    int init = fork();
    if (init == 0) {
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        _exit(77);
      _exit(body());
    }
    int st = 0;
    waitpid(init, &st, 0);
    _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 1);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
}

// Commands the members of the scenario carry out, each on its own slot.
enum Cmd : int {
  StartServer = 1,   // root: a child "srv" listens (port A), then serves slot 1
  ForkWorker,        // srv: a child "wrk" inherits the listener, serves slot 2
  HandOver,          // srv: closes its copy; the worker alone holds it
  LeaveOnTty,        // root: a grandchild "ontty" listens (port B) and its parent exits
  SetsidDaemon,      // root: a grandchild leaves the session, listens (port C), its parent exits
  NewSocketOldPort,  // wrk: closes its listener and listens again on port A
  MoveDescriptor,    // ontty: moves its listener to another descriptor number
  StopServer,        // wrk: exits
  StopAll,           // ontty: closes its listener
};

}  // namespace

TEST(PortWatch, SameAsListenPortsAtEveryPass) {
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  Family fam;

  // Members that serve commands: what they hold lives in their own memory.
  auto worker = [&](int lfd) {
    setComm("wrk");
    fam.report(getppid());
    fam.report(getpid());
    for (;;) {
      int c = fam.awaitCommand(2);
      if (c == NewSocketOldPort) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
        close(lfd);
        listenLoopback(ntohs(a.sin_port), &lfd);
        fam.report(0);
      } else if (c == StopServer) {
        fam.report(0);
        _exit(0);
      }
    }
  };
  auto server = [&] {
    setComm("srv");
    int lfd = -1;
    int port = listenLoopback(0, &lfd);
    fam.report(port);
    for (;;) {
      int c = fam.awaitCommand(1);
      if (c == ForkWorker) {
        fam.fork([&] { worker(lfd); });
      } else if (c == HandOver) {
        close(lfd);
        fam.report(0);
      }
    }
  };
  auto ontty = [&] {
    setComm("ontty");
    int lfd = -1;
    fam.report(listenLoopback(0, &lfd));
    for (;;) {
      int c = fam.awaitCommand(3);
      if (c == MoveDescriptor) {
        int moved = fcntl(lfd, F_DUPFD_CLOEXEC, 100);
        close(lfd);
        lfd = moved;
        fam.report(0);
      } else if (c == StopAll) {
        close(lfd);
        fam.report(0);
      }
    }
  };

  // The session's shell: leader of a new session with the pty as terminal.
  int root = fam.fork([&] {
    becomeSessionLeader(master, slave);
    fam.report(0);
    for (;;) {
      int c = fam.awaitCommand(0);
      if (c == StartServer) {
        fam.fork(server);
      } else if (c == LeaveOnTty) {
        int mid = fam.forkExit([&] { fam.fork(ontty); });
        waitpid(mid, nullptr, 0);
      } else if (c == SetsidDaemon) {
        int mid = fam.forkExit([&] {
          fam.fork([&] {
            setsid();
            setComm("daemon");
            fam.report(listenLoopback());
          });
        });
        // Until its parent is gone the daemon still descends from the shell.
        waitpid(mid, nullptr, 0);
        fam.report(0);
      }
    }
  });
  close(slave);
  ASSERT_EQ(fam.next(), 0);
  // A second session without listeners beside it, and one that has ended.
  int other = fam.fork([] {});
  std::vector<int> pids = {root, other, procwatch_test::deadPid()};

  Differential d(pids);
  auto check = [&](const Seen& want, const char* step, bool churn = false) { d.check(root, want, step, churn); };

  check({}, "nothing listens");

  fam.command(0, StartServer);
  int a = fam.next();
  ASSERT_GT(a, 0);
  check({{a, "srv"}}, "server started", true);

  fam.command(1, ForkWorker);
  int srv = fam.next(), wrk = fam.next();
  ASSERT_GT(wrk, 0);
  // Pids wrap (at 32768 on many hosts), so the worker's may be the lower.
  check({{a, srv < wrk ? "srv" : "wrk"}}, "worker forked: the lower pid names the port", true);

  fam.command(1, HandOver);
  ASSERT_EQ(fam.next(), 0);
  check({{a, "wrk"}}, "listener handed to the worker");

  fam.command(0, LeaveOnTty);
  int b = fam.next();
  ASSERT_GT(b, 0);
  check(sorted({{a, "wrk"}, {b, "ontty"}}), "re-parented away, still on the terminal", true);

  fam.command(0, SetsidDaemon);
  // The daemon's port and its parent's end, in either order.
  ASSERT_GT(std::max(fam.next(), fam.next()), 0);
  check(sorted({{a, "wrk"}, {b, "ontty"}}), "a setsid daemon is not the session's", true);

  fam.command(2, NewSocketOldPort);
  ASSERT_EQ(fam.next(), 0);
  check(sorted({{a, "wrk"}, {b, "ontty"}}), "a new socket on the old port");

  fam.command(3, MoveDescriptor);
  ASSERT_EQ(fam.next(), 0);
  check(sorted({{a, "wrk"}, {b, "ontty"}}), "a listener moved to another descriptor");

  fam.command(2, StopServer);
  ASSERT_EQ(fam.next(), 0);
  // The worker reports just before it exits: wait until its socket is gone.
  testutil::eventually([&] { return portsOf(listenPorts(pids), root).size() == 1; });
  check({{b, "ontty"}}, "server stopped");

  fam.command(3, StopAll);
  ASSERT_EQ(fam.next(), 0);
  check({}, "last listener closed");

  // The point of it: most passes only confirmed.
  EXPECT_LT(d.full * 2, d.passes) << d.full << " of " << d.passes << " passes read every process";
  close(master);
}

// Processes made between passes are read only once something listens anew:
// a host that builds makes thousands between two slow beats. A fork of the
// holder that takes the socket over is still found when the holder lets go.
TEST(PortWatch, NewProcessesAreReadWhenSomethingListens) {
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  Family fam;
  // Something on the host listens, so that passes are not skipped whole.
  fam.fork([&] { fam.report(listenLoopback()); });
  ASSERT_GT(fam.next(), 0);
  enum : int { Serve = 1, Fork, LetGo };
  int root = fam.fork([&] {
    becomeSessionLeader(master, slave);
    fam.report(0);
    fam.awaitCommand(0);
    fam.fork([&] {
      setComm("srv");
      int lfd = -1;
      fam.report(listenLoopback(0, &lfd));
      for (;;) {
        int c = fam.awaitCommand(1);
        if (c == Fork) {
          fam.fork([&] {
            setComm("kid");
            fam.report(0);
            fam.waitEnd();
          });
        } else if (c == LetGo) {
          close(lfd);
          fam.report(0);
        }
      }
    });
  });
  close(slave);
  ASSERT_EQ(fam.next(), 0);
  Differential d({root});
  d.check(root, {}, "nothing of the session's listens");
  auto others = [&] {
    for (int i = 0; i < 20; ++i) fam.fork([] {});
  };
  others();
  d.check(root, {}, "processes made elsewhere");
  // Unless a program elsewhere on the host (another test) started listening
  // just then: the new processes are read for it, rightly.
  if (!d.watch.lastFresh())
    EXPECT_EQ(d.watch.lastProbed(), 0u) << "with nothing new listening, the new processes are not read";
  // A socket that starts listening elsewhere after more processes than a
  // scan would read: those still running are listed, without a scan.
  for (int i = 0; i < 1100; ++i) {
    int pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
  }
  others();
  fam.fork([&] { fam.report(listenLoopback()); });
  ASSERT_GT(fam.next(), 0);
  EXPECT_TRUE(d.watch.pass(d.pids).empty());
  EXPECT_FALSE(d.watch.lastFull());
  EXPECT_GE(d.watch.lastProbed(), 20u);
  d.check(root, {}, "a socket listening elsewhere");

  others();
  fam.command(0, Serve);
  int port = fam.next();
  ASSERT_GT(port, 0);
  auto got = d.watch.pass(d.pids);
  EXPECT_GE(d.watch.lastProbed(), 20u) << "a new listener: the processes made since are read";
  EXPECT_EQ(portsOf(got, root), (Seen{{port, "srv"}}));
  d.check(root, {{port, "srv"}}, "a server started");

  fam.command(1, Fork);
  ASSERT_EQ(fam.next(), 0);
  d.check(root, {{port, "srv"}}, "the server forked: the lower pid names the port");
  if (!d.watch.lastFresh()) EXPECT_EQ(d.watch.lastProbed(), 0u);
  fam.command(1, LetGo);
  ASSERT_EQ(fam.next(), 0);
  d.check(root, {{port, "kid"}}, "the server let go: its fork holds the socket");
  close(master);
}

// A holder ends, its forked child stays on the terminal, and the holder's
// pid goes to a new process that holds the same socket: the port is named
// after the new process, by the lowest pid. Pids are chosen in a namespace
// of the test's own.
TEST(PortWatch, PidReusedByAnotherHolder) {
  int rc = inPidNamespace([] {
    int master, slave;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return 2;
    Family fam;
    int root = fam.fork([&] {
      becomeSessionLeader(master, slave);
      fam.awaitCommand(0);
      int holder = fam.fork([&] {
        setComm("old");
        int lfd = -1;
        int port = listenLoopback(0, &lfd);
        fam.fork([&] {
          setComm("child");
          // Until it has run, a new child bears its parent's name.
          fam.report(0);
          fam.awaitCommand(1);
          // The next pid is the holder's, which has ended.
          int target = fam.awaitCommand(1);
          std::ofstream("/proc/sys/kernel/ns_last_pid") << target - 1;
          fam.fork([&] {
            setComm("new");
            fam.report(getpid());
          });
        });
        fam.report(port);
        fam.awaitCommand(2);
        _exit(0);
      });
      // Its pid is free for a new process once waitpid has reaped it; an
      // ended process that can no longer be signalled may still hold it.
      waitpid(holder, nullptr, 0);
      fam.report(holder);
    });
    close(slave);
    Differential d({root});
    fam.command(0, 0);
    // The port and the child's being named, in either order.
    int port = std::max(fam.next(), fam.next());
    if (port <= 0) return 3;
    d.check(root, {{port, "old"}}, "holder and its child");

    fam.command(2, 0);
    // The holder's pid, the lowest of the three.
    int holder = fam.next();
    if (holder <= 0) return 4;
    d.check(root, {{port, "child"}}, "holder ended, its child on the terminal holds the socket");

    fam.command(1, 0);
    fam.command(1, holder);
    int reused = fam.next();
    EXPECT_EQ(reused, holder);
    d.check(root, {{port, "new"}}, "the holder's pid reused by a new holder");
    close(master);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  if (rc == 77) GTEST_SKIP() << "no user and pid namespaces here";
  EXPECT_EQ(rc, 0);
}

// Observe across passes keeps what a process showed while it does not run:
// side by side with the one-shot Observe at every pass that looks, over a shell and a
// foreground program that change their directory (the program from another
// thread, and from a thread that runs on while the first one sleeps), the
// program's name, and the program itself by exec, with quiet passes between.
TEST(Watch, SameAsObserveAtEveryPass) {
  testutil::TempDir dir;
  const std::string a = dir.path() + "/a", b = dir.path() + "/b c";
  std::filesystem::create_directory(a);
  std::filesystem::create_directory(b);
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  Family fam;
  enum : int { Chdir = 1, Front, ThreadChdir, Rename, StartWorker, WorkerChdir, Exec };

  int root = fam.fork([&] {
    becomeSessionLeader(master, slave);
    fam.report(0);
    for (;;) {
      int c = fam.awaitCommand(0);
      if (c == Chdir) {
        fam.report(chdir(a.c_str()));
      } else if (c == Front) {
        fam.fork([&] {
          // Its own group in front of the terminal, as a job the shell runs.
          signal(SIGTTOU, SIG_IGN);
          setpgid(0, 0);
          int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
          fam.report(tcsetpgrp(tty, getpid()) == 0 ? getpid() : -1);
          for (;;) {
            int c = fam.awaitCommand(1);
            if (c == ThreadChdir) {
              int rc = -1;
              std::thread([&] { rc = chdir(b.c_str()); }).join();
              fam.report(rc);
            } else if (c == Rename) {
              setComm("renamed");
              fam.report(0);
            } else if (c == StartWorker) {
              // A second thread for good; the first goes back to waiting, so
              // its own CPU time stands still while the worker moves.
              std::thread([&] {
                for (;;)
                  if (fam.awaitCommand(2) == WorkerChdir) fam.report(chdir(a.c_str()));
              }).detach();
              fam.report(0);
            } else if (c == Exec) {
              fam.report(0);
              // Ends with its parent, as a member would with the test.
              prctl(PR_SET_PDEATHSIG, SIGKILL);
              execl("/bin/sleep", "sleep", "100000", static_cast<char*>(nullptr));
              _exit(127);
            }
          }
        });
      }
    }
  });
  close(slave);
  ASSERT_EQ(fam.next(), 0);
  int idle = fam.fork([] {});

  Watch watch;
  auto sessions = [&](bool lookAtRoot = true) {
    return std::vector<Watched>{{root, tcgetpgrp(master), lookAtRoot}, {idle, 0}, {procwatch_test::deadPid(), 0}};
  };
  // First passes that leave the changed session out, as while its terminal
  // is quiet: it keeps what the last look saw, its ports are read as
  // everyone's, and the others are seen as they are. Then passes that look
  // at every session, as after activity or at the slow beat.
  std::vector<Observed> told;
  auto check = [&](const char* step) {
    for (int i = 0; i < 2 && !told.empty(); ++i) {
      auto w = sessions(false);
      auto got = watch.observe(w), ref = observe(w);
      ASSERT_EQ(got.size(), ref.size());
      Observed kept = told[0];
      kept.ports = ref[0].ports;
      EXPECT_EQ(got[0], kept) << step << ", pass " << i << " not looking at the changed session";
      EXPECT_EQ(std::vector(got.begin() + 1, got.end()), std::vector(ref.begin() + 1, ref.end())) << step;
    }
    for (int i = 0; i < 3; ++i) {
      auto w = sessions();
      auto got = watch.observe(w);
      EXPECT_EQ(got, observe(w)) << step << ", pass " << i;
      told = got;
    }
  };

  check("shell at its prompt");
  fam.command(0, Chdir);
  ASSERT_EQ(fam.next(), 0);
  check("shell changed directory");
  fam.command(0, Front);
  int front = fam.next();
  ASSERT_GT(front, 0);
  check("a program in front");
  const struct {
    int slot, command;
    const char* step;
  } steps[] = {
      {1, ThreadChdir, "the program's directory changed by another of its threads"},
      {1, Rename, "the program renamed"},
      {1, StartWorker, "the program started a second thread"},
      {2, WorkerChdir, "the program's directory changed by its second thread alone"},
  };
  for (const auto& s : steps) {
    fam.command(s.slot, s.command);
    ASSERT_EQ(fam.next(), 0) << s.step;
    check(s.step);
  }
  fam.command(1, Exec);
  ASSERT_EQ(fam.next(), 0);
  // Reported just before the exec: wait until the new program shows.
  ASSERT_TRUE(testutil::eventually([&] { return observe(sessions())[0].fg->name == "sleep"; }));
  ASSERT_EQ(observe(sessions())[0].fg->args, std::vector<std::string>{"100000"});
  check("the program replaced by exec");
  kill(front, SIGKILL);
  // Unreaped: its command line goes with its memory.
  testutil::eventually([&] { return observe(sessions())[0].fg->args.empty(); });
  check("the program ended, its group still in front");
  close(master);
}
