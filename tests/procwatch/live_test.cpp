// The watch on real processes, real sockets and the real /proc.
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "procwatch/family.h"
#include "procwatch/observe.h"
#include "support/testutil.h"

using namespace dudave::procwatch;
using procwatch_test::Family;
using procwatch_test::listenLoopback;
using procwatch_test::setComm;

namespace {

std::string here() { return std::filesystem::current_path().string(); }

std::vector<std::pair<int, std::string>> portsOf(const std::map<int, std::vector<Port>>& all, int pid) {
  std::vector<std::pair<int, std::string>> out;
  if (auto it = all.find(pid); it != all.end())
    for (auto& p : it->second) out.emplace_back(p.number, p.process);
  return out;
}

bool hasPort(const std::map<int, std::vector<Port>>& all, int pid, int port) {
  for (auto& p : portsOf(all, pid))
    if (p.first == port) return true;
  return false;
}

}  // namespace

TEST(Inspect, ShellAndForeground) {
  testutil::TempDir dir;
  Family fam;
  // A shell that waits on its input: its command line is known to the byte.
  int sh = fam.exec({"/bin/sh", "-c", "read x", "", "b"}, dir.path());
  int dead = procwatch_test::deadPid();

  // The shell itself in the foreground, or no group known: no record.
  for (int fg : {getpid(), 0, -1}) {
    Inspection r = inspect(getpid(), fg);
    EXPECT_EQ(r.cwd, here());
    EXPECT_FALSE(r.fg) << fg;
  }

  // Until the child has exec'd.
  Inspection r;
  testutil::eventually([&] {
    r = inspect(getpid(), sh);
    return r.fg && r.fg->name == "sh";
  });
  ASSERT_TRUE(r.fg);
  EXPECT_EQ(r.fg->pid, sh);
  EXPECT_EQ(r.fg->name, "sh");
  EXPECT_EQ(r.fg->args, (std::vector<std::string>{"-c", "read x", "", "b"}));
  EXPECT_EQ(r.fg->cwd, std::filesystem::canonical(dir.path()).string());

  // A group leader that is gone still gives a record, with nothing in it.
  r = inspect(getpid(), dead);
  ASSERT_TRUE(r.fg);
  EXPECT_EQ(r.fg->pid, dead);
  EXPECT_EQ(r.fg->name, "");
  EXPECT_EQ(r.fg->cwd, "");
  EXPECT_TRUE(r.fg->args.empty());
  EXPECT_EQ(inspect(dead, 0).cwd, "");
}

TEST(Inspect, NameTrimsTheShortName) {
  Family fam;
  // comm reads "node\n": an interpreter once trimmed; the test binary's own
  // arguments are all options or none, so the name stays the interpreter's.
  int pid = fam.fork([&] {
    setComm("node");
    fam.report(1);
  });
  ASSERT_EQ(fam.next(), 1);
  EXPECT_EQ(name(pid).name, "node");
  EXPECT_EQ(name(procwatch_test::deadPid()).name, "");
  EXPECT_TRUE(name(procwatch_test::deadPid()).args.empty());
}

TEST(Inspect, ReadingsDuringExecsAreEachOneMoment) {
  // A chain of execs, each dropping a word: "env" with the rest of the chain
  // until "sleep 100". Each exec gives the process the new name a moment
  // before the new command line can be read.
  constexpr int Links = 400;
  std::vector<std::string> argv(Links, "/usr/bin/env");
  argv.insert(argv.end(), {"/bin/sleep", "100"});
  Family fam;
  int pid = fam.exec(argv);
  NameFiles kept;
  int envs = 0;
  // Read without a pause, so as to meet the moments inside an exec.
  const auto hung = std::chrono::steady_clock::now() + testutil::hungAfter(std::chrono::seconds(60));
  for (Named n; n.name != "sleep";) {
    ASSERT_LT(std::chrono::steady_clock::now(), hung) << "the chain never reached sleep";
    for (bool fresh : {true, false}) {
      n = fresh ? name(pid) : kept.read(pid);
      if (n.name == "env") {
        ++envs;
        ASSERT_GE(n.args.size(), 2u);
        EXPECT_EQ(std::vector(n.args.end() - 2, n.args.end()), (std::vector<std::string>{"/bin/sleep", "100"}));
        ASSERT_TRUE(std::all_of(n.args.begin(), n.args.end() - 2, [](auto& a) { return a == "/usr/bin/env"; }));
      } else if (n.name == "sleep") {
        ASSERT_EQ(n.args, std::vector<std::string>{"100"});
      } else {
        ASSERT_NE(n.name, "") << "the chain ended early";
      }
    }
  }
  EXPECT_GT(envs, 0);
}

TEST(Ancestors, WalkToInit) {
  auto self = ancestors(getpid());
  ASSERT_GE(self.size(), 2u);
  EXPECT_EQ(self[0], getpid());
  EXPECT_EQ(self[1], getppid());
  for (int pid : self) EXPECT_GT(pid, 1);
  EXPECT_EQ(parent(getpid()), getppid());

  EXPECT_TRUE(ancestors(1).empty());
  EXPECT_TRUE(ancestors(0).empty());
  int dead = procwatch_test::deadPid();
  EXPECT_EQ(ancestors(dead), std::vector<int>{dead});
  EXPECT_EQ(parent(dead), 0);
}

TEST(Ancestors, CutAfterSixtyFour) {
  Family fam;
  // A chain of 70 processes, each the parent of the next.
  std::function<void(int)> level = [&](int depth) {
    if (depth == 0) fam.report(getpid());
    else fam.fork([&] { level(depth - 1); });
  };
  fam.fork([&] { level(69); });
  int deepest = fam.next();
  ASSERT_GT(deepest, 0);
  auto chain = ancestors(deepest);
  ASSERT_EQ(chain.size(), 64u);
  EXPECT_EQ(chain[0], deepest);
  EXPECT_EQ(chain[1], parent(deepest));
}

TEST(PeerPid, UnixSocketsOnly) {
  int sp[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
  EXPECT_EQ(peerPid(sp[0]), getpid());
  close(sp[0]);
  close(sp[1]);

  int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(peerPid(tcp), 0);
  close(tcp);
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  EXPECT_EQ(peerPid(p[0]), 0);
  close(p[0]);
  close(p[1]);
  EXPECT_EQ(peerPid(-1), 0);
}

TEST(ListenPorts, ListenerUnderTheTest) {
  Family fam;
  // A child that starts a grandchild listening on 127.0.0.1.
  int child = fam.fork([&] {
    fam.fork([&] {
      setComm("devsrv");
      fam.report(listenLoopback());
    });
  });
  int port = fam.next();
  ASSERT_GT(port, 0);

  int self = getpid();
  auto got = listenPorts(std::vector<int>{self, child});
  EXPECT_TRUE(hasPort(got, self, port));
  EXPECT_EQ(portsOf(got, child), (std::vector<std::pair<int, std::string>>{{port, "devsrv"}}));

  EXPECT_TRUE(listenPorts(std::vector<int>{}).empty());
  // A session that is gone has no entry, whatever was started from it.
  EXPECT_TRUE(listenPorts(std::vector<int>{procwatch_test::deadPid()}).empty());
}

TEST(ListenPorts, SharedPortNamedByLowestPid) {
  // A server and a forked worker hold one socket: the lower pid (the
  // server) names it, and when that name is an agent's the port is left out
  // even though the worker has another name.
  struct Case {
    const char* server;
    const char* worker;
    bool reported;
  };
  for (auto c : {Case{"server", "claude", true}, Case{"claude", "worker", false}, Case{"codex", "codex", false}}) {
    Family fam;
    int server = fam.fork([&] {
      setComm(c.server);
      int port = listenLoopback();
      fam.fork([&] {
        setComm(c.worker);
        fam.report(port);
      });
    });
    int port = fam.next();
    ASSERT_GT(port, 0);
    auto got = portsOf(listenPorts(std::vector<int>{server}), server);
    if (c.reported) EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{{port, c.server}})) << c.server;
    else EXPECT_TRUE(got.empty()) << c.server;
  }
}

TEST(ListenPorts, OnePortOnceAndPortsSorted) {
  Family fam;
  int pid = fam.fork([&] {
    setComm("multi");
    int a = listenLoopback();
    int b = listenLoopback();
    listenLoopback(a);  // the same port again, through SO_REUSEPORT
    fam.report(a);
    fam.report(b);
  });
  int a = fam.next(), b = fam.next();
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  auto want = a < b ? std::vector<std::pair<int, std::string>>{{a, "multi"}, {b, "multi"}}
                    : std::vector<std::pair<int, std::string>>{{b, "multi"}, {a, "multi"}};
  EXPECT_EQ(portsOf(listenPorts(std::vector<int>{pid}), pid), want);
}

TEST(ListenPorts, ReparentedOnTheTerminal) {
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  Family fam;
  // The session's shell: leader of a new session with the pty as its
  // terminal. Its child starts two listeners and exits, so both are
  // re-parented away: one still on the terminal, one in a session of its own.
  int root = fam.fork([&] {
    close(master);
    setsid();
    if (ioctl(slave, TIOCSCTTY, 0) != 0) fam.report(-2);
    int mid = fam.forkExit([&] {
      fam.fork([&] {
        setComm("ontty");
        fam.report(listenLoopback());
      });
      fam.fork([&] {
        setsid();
        setComm("detached");
        fam.report(listenLoopback());
      });
    });
    waitpid(mid, nullptr, 0);
    fam.report(0);
  });
  close(slave);
  // Two ports and the 0 of the middle process's end, in any order.
  std::vector<int> seen = {fam.next(), fam.next(), fam.next()};
  std::ranges::sort(seen);
  ASSERT_EQ(seen[0], 0);
  ASSERT_GT(seen[1], 0);

  auto got = portsOf(listenPorts(std::vector<int>{root}), root);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].first == seen[1] || got[0].first == seen[2]);
  EXPECT_EQ(got[0].second, "ontty");
  close(master);
}

TEST(Observe, OnePassForManySessions) {
  testutil::TempDir dir;
  Family fam;
  int idle = fam.fork([] {});
  int busy = fam.fork([&] {
    fam.report(fam.exec({"/bin/sh", "-c", "read x", "sh"}, dir.path()));
    fam.fork([&] {
      setComm("web");
      fam.report(listenLoopback());
    });
  });
  int fg = fam.next();
  int port = fam.next();
  ASSERT_GT(fg, 0);
  ASSERT_GT(port, 0);

  std::vector<Observed> got;
  testutil::eventually([&] {
    got = observe(std::vector<Watched>{{idle, idle}, {busy, fg}, {procwatch_test::deadPid(), 0}});
    return got[1].fg && got[1].fg->name == "sh" && !got[1].fg->args.empty();
  });
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].cwd, here());
  EXPECT_FALSE(got[0].fg);
  EXPECT_TRUE(got[0].ports.empty());

  EXPECT_EQ(got[1].cwd, here());
  ASSERT_TRUE(got[1].fg);
  EXPECT_EQ(got[1].fg->pid, fg);
  EXPECT_EQ(got[1].fg->name, "sh");
  EXPECT_EQ(got[1].fg->args, (std::vector<std::string>{"-c", "read x", "sh"}));
  EXPECT_EQ(got[1].fg->cwd, std::filesystem::canonical(dir.path()).string());
  ASSERT_EQ(got[1].ports.size(), 1u);
  EXPECT_EQ(got[1].ports[0].number, port);
  EXPECT_EQ(got[1].ports[0].process, "web");

  EXPECT_EQ(got[2].cwd, "");
  EXPECT_FALSE(got[2].fg);
  EXPECT_TRUE(got[2].ports.empty());
}
