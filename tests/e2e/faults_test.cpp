// What a peer, a command or the system's limits can do to the daemon: every
// case here ended the daemon (and so every shell) or locked its user out
// before. The daemon is the built binary; limits are set on it from outside
// with prlimit and setpriv.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "e2e/startup.h"
#include "support/fixture.h"

using namespace testutil;
using startup::eventually;
using startup::processGone;

namespace {

// A field of /proc/PID/status as a number ("VmRSS" in kB, "Threads").
long statusField(int pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

long rssMiB(int pid) { return statusField(pid, "VmRSS") / 1024; }

int fdCount(int pid) {
  int n = 0;
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  while (auto* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

std::string req(int64_t id, json obj) {
  obj["t"] = "req";
  obj["id"] = id;
  return dudave::wire::json(obj);
}

std::string helloReq(int64_t id = 1) { return req(id, json{{"op", "hello"}, {"protocol", 1}, {"role", "client"}}); }

// Whether the daemon has shut the connection (data it sent may still wait
// unread in our buffer).
bool hungUp(int fd, std::chrono::milliseconds t) {
  return eventually(
      [&] {
        pollfd p{fd, POLLRDHUP, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP));
      },
      t);
}

// A command line for a pane whose output the test recognises: the shell
// expands the markers, so its echo of the typed line never matches them.
std::string marked(const std::string& cmd, const std::string& tag) {
  return "echo " + tag + "-$((1))-begin; " + cmd + "; echo " + tag + "-$((1))-end\n";
}

// The lines between the expanded markers, once the end marker arrived.
std::vector<std::string> linesBetween(const std::string& data, const std::string& tag) {
  std::string b = tag + "-1-begin\r\n", e = tag + "-1-end";
  auto i = data.find(b), j = data.find(e);
  std::vector<std::string> out;
  if (i == std::string::npos || j == std::string::npos) return out;
  std::string mid = data.substr(i + b.size(), j - i - b.size());
  for (size_t p = 0; p < mid.size();) {
    size_t q = mid.find("\r\n", p);
    if (q == std::string::npos) break;
    out.push_back(mid.substr(p, q - p));
    p = q + 2;
  }
  return out;
}

// Every number from 1 to n, once and in order.
void expectCount(const std::vector<std::string>& lines, int n) {
  ASSERT_EQ(lines.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) ASSERT_EQ(lines[i], std::to_string(i + 1)) << "line " << i;
}

class Faults : public DaemonFixture {
 protected:
  static json open(Client& c, const std::string& key, int64_t since = 0) {
    return c.call(json{{"op", "open"}, {"key", key}, {"since", since}, {"cols", 80}, {"rows", 24}}, 30s);
  }
};

}  // namespace

TEST(FaultsLimits, DescriptorExhaustionIsWaitedOut) {
  // UBSan's type check reads an object's type information through a pipe
  // it opens to probe memory; a daemon out of descriptors, as here on
  // purpose, cannot open one, and the check then reports a type mismatch
  // in std::thread that is not there. So this case runs on plain builds.
  if (!startup::MemoryMeasurable) GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
  TempDir home;
  DaemonProc d(home.path(), {}, "", "", {"/usr/bin/prlimit", "--nofile=64:64", "--"});
  ASSERT_TRUE(d.ready());
  auto c = std::make_unique<Client>(d.sockPath());
  ASSERT_EQ(c->hello()["ok"], true);
  auto main = c->call(json{{"op", "open"}, {"key", "main"}, {"since", 0}}, 30s);
  ASSERT_EQ(main["ok"], true) << main.dump();

  // Sessions until descriptors run out: the failure names its step.
  std::string err;
  std::vector<std::string> made;
  for (int i = 0; i < 40 && err.empty(); ++i) {
    auto r = c->call(json{{"op", "open"}, {"key", "s" + std::to_string(i)}}, 30s);
    if (r["ok"] == true) made.push_back("s" + std::to_string(i));
    else err = r.value("error", "<none>");
  }
  EXPECT_NE(err.find("too many open files"), std::string::npos) << err;
  EXPECT_NE(err.rfind("chdir", 0), 0u) << err;
  for (auto& k : made) EXPECT_EQ(c->call(json{{"op", "kill"}, {"key", k}})["ok"], true);

  // Connections that never say hello take every descriptor left; accepting
  // fails with EMFILE for as long as they stay.
  std::vector<int> idle;
  for (int i = 0; i < 70; ++i) idle.push_back(connectTo(d.sockPath()));
  ASSERT_TRUE(eventually([&] { return fdCount(startup::workerOf(d.pid())) >= 60; }));
  c->sendData(1, "echo alive-$((6*7))\n");
  EXPECT_TRUE(c->waitData(1, "alive-42", 20s));
  EXPECT_FALSE(processGone(d.pid()));

  for (int fd : idle) ::close(fd);
  // Freed descriptors are used again: a new client gets in, finds the session.
  Client again(d.sockPath());
  ASSERT_EQ(again.hello("client", 30s)["ok"], true);
  auto r = again.call(json{{"op", "open"}, {"key", "main"}}, 30s);
  EXPECT_EQ(r["created"], false) << r.dump();
  again.sendData(r["channel"].get<uint32_t>(), "echo back-$((2*3))\n");
  EXPECT_TRUE(again.waitData(r["channel"].get<uint32_t>(), "back-6", 20s));
}

TEST(FaultsLimits, SoftDescriptorLimitRaisedChildrenGetTheOriginal) {
  TempDir home;
  DaemonProc d(home.path(), {}, "", "", {"/usr/bin/prlimit", "--nofile=200:4096", "--"});
  ASSERT_TRUE(d.ready());
  std::ifstream lim("/proc/" + std::to_string(d.pid()) + "/limits");
  std::string line, soft, hard;
  while (std::getline(lim, line))
    if (line.rfind("Max open files", 0) == 0) std::istringstream(line.substr(14)) >> soft >> hard;
  EXPECT_EQ(soft + "/" + hard, "4096/4096");

  Client c(d.sockPath());
  ASSERT_EQ(c.hello()["ok"], true);
  auto r = c.call(json{{"op", "open"}, {"key", "main"}}, 30s);
  ASSERT_EQ(r["ok"], true);
  c.sendData(1, "echo lim-$(ulimit -Sn)-$(ulimit -Hn)\n");
  EXPECT_TRUE(c.waitData(1, "lim-200-4096", 20s)) << c.data(1);
  // The limit is handed over right after the start; the command reads it
  // after a pause so that it cannot run first.
  auto e = c.call(json{{"op", "exec"}, {"argv", {"sh", "-c", "sleep 0.3; ulimit -Sn"}}}, 30s);
  EXPECT_EQ(e["stdout"], "200\n") << e.dump();
}

TEST(FaultsLimits, ProcessLimitRefusesRequestsNotTheDaemon) {
  // The process limit binds an ordinary user only; the daemon runs as
  // nobody, whose processes the test counts first.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon as another user";
  constexpr uid_t nobody = 65534;
  TempDir home;
  ASSERT_EQ(::chown(home.path().c_str(), nobody, nobody), 0);
  // nobody may not reach the build tree (a clone in root's home, or in any
  // mode-0700 folder): it runs a copy of the daemon from a folder it can enter.
  TempDir binDir;
  ASSERT_EQ(::chmod(binDir.path().c_str(), 0755), 0);
  const std::string bin = binDir.path() + "/dudave";
  {
    std::ifstream src(dudaveBin(), std::ios::binary);
    std::ofstream dst(bin, std::ios::binary);
    dst << src.rdbuf();
  }
  ASSERT_EQ(::chmod(bin.c_str(), 0755), 0);
  long tasks = 0;
  DIR* proc = ::opendir("/proc");
  while (auto* e = ::readdir(proc)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    long uid = -1, threads = 0;
    while (std::getline(f, line)) {
      if (line.rfind("Uid:", 0) == 0) uid = std::stol(line.substr(4));
      if (line.rfind("Threads:", 0) == 0) threads = std::stol(line.substr(8));
    }
    if (uid == nobody) tasks += threads;
  }
  ::closedir(proc);
  // Room for the daemon, a client, a session and a few commands, not 16.
  const std::string limit = std::to_string(tasks + 24);
  DaemonProc d(home.path(), {}, bin, "",
               {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/prlimit",
                "--nproc=" + limit + ":" + limit, "--"});
  ASSERT_TRUE(d.ready());
  Client c(d.sockPath());
  ASSERT_EQ(c.hello("client", 30s)["ok"], true);
  ASSERT_EQ(c.call(json{{"op", "open"}, {"key", "main"}}, 30s)["ok"], true);

  std::vector<int64_t> ids;
  for (int i = 0; i < 16; ++i)
    ids.push_back(c.request(json{{"op", "exec"}, {"argv", {"sleep", "20"}}, {"timeout_ms", 3000}}));
  int refused = 0;
  for (auto id : ids) {
    auto r = c.reply(id, 60s);
    ASSERT_TRUE(r.is_object()) << "no reply to " << id;
    EXPECT_EQ(r["ok"], false);  // a timeout or a refusal, never a crash
    if (r["error"] != "timeout") ++refused;
  }
  EXPECT_GT(refused, 0);
  EXPECT_FALSE(processGone(d.pid()));
  c.sendData(1, "echo still-$((3*3))\n");
  EXPECT_TRUE(c.waitData(1, "still-9", 20s));
  auto ok = c.call(json{{"op", "exec"}, {"argv", {"echo", "fine"}}}, 30s);
  EXPECT_EQ(ok["stdout"], "fine\n") << ok.dump();
}

TEST_F(Faults, PeersThatVanishMidFrameWhileAClientStreams) {
  auto c = attach();
  ASSERT_EQ(open(*c, "s")["ok"], true);
  c->sendData(1, marked("for i in $(seq 0 199); do seq $((i*1000+1)) $((i*1000+1000)); sleep 0.01; done", "st"));

  const std::string hello = helloReq();
  std::vector<std::string> cuts = {
      std::string("\x00\x00", 2),                                    // inside the length
      std::string("\x00\x40\x00\x00J", 5) + std::string(1000, 'x'),  // 4 MiB announced, 1 KB sent
      hello.substr(0, hello.size() / 2),                             // inside the hello
      std::string("\x00\x00\x00\x64", 4),                            // a length, no type
  };
  for (int i = 0; i < 200; ++i) {
    int fd = connectTo(daemon->sockPath());
    ASSERT_GE(fd, 0) << "connection " << i;
    writeAllFd(fd, cuts[i % cuts.size()]);
    ::close(fd);
  }
  ASSERT_TRUE(c->waitData(1, "st-1-end", 120s));
  expectCount(linesBetween(c->data(1), "st"), 200'000);
  EXPECT_FALSE(c->closed());
}

TEST_F(Faults, HeadersAloneCommitNoMemory) {
  long before = rssMiB(startup::workerOf(daemon->pid()));
  long threads = statusField(startup::workerOf(daemon->pid()), "Threads");
  std::vector<int> peers;
  for (int i = 0; i < 100; ++i) {
    int fd = connectTo(daemon->sockPath());
    writeAllFd(fd, std::string("\x00\x40\x00\x00J", 5) + std::string(100, 'x'));
    peers.push_back(fd);
  }
  // Each peer has its connection's reader and writer once accepted.
  ASSERT_TRUE(
      eventually([&] { return statusField(startup::workerOf(daemon->pid()), "Threads") >= threads + 200; }, 30s));
  // Their frames' bytes are read as they come; 4 MiB each would be 400 MiB.
  if (startup::MemoryMeasurable) {
    EXPECT_LT(rssMiB(startup::workerOf(daemon->pid())) - before, 64);
  }
  for (int fd : peers) ::close(fd);
}

TEST_F(Faults, NeverReadingClientIsCutOffOthersGoOn) {
  int a = connectTo(daemon->sockPath(), 4096);
  ASSERT_GE(a, 0);
  writeAllFd(a, helloReq() + req(2, json{{"op", "open"}, {"key", "flood"}}) + dudave::wire::data(1, "yes\n"));
  // The live limit ends the link; memory stays near it.
  EXPECT_TRUE(hungUp(a, 120s));
  if (startup::MemoryMeasurable) {
    EXPECT_LT(rssMiB(startup::workerOf(daemon->pid())), 160);
  }
  ::close(a);

  auto b = attach();
  auto other = open(*b, "other");
  ASSERT_EQ(other["ok"], true);
  b->sendData(other["channel"].get<uint32_t>(), "echo other-$((4+4))\n");
  EXPECT_TRUE(b->waitData(other["channel"].get<uint32_t>(), "other-8", 20s));
  // The flood goes on recording without a client: its position moves on.
  // Each look at it is a fresh link, since a slow test client that opens the
  // flood may itself fall behind and be cut off at its limit.
  auto position = [&]() -> int64_t {
    auto p = attach();
    return p->call(json{{"op", "open"}, {"key", "flood"}, {"since", 1}}, 30s).value("replay_to", int64_t(-1));
  };
  int64_t at = -1;
  ASSERT_TRUE(eventually([&] { return (at = position()) >= 0; }, 30s));
  EXPECT_TRUE(eventually([&] { return position() > at; }, 30s));
  auto k = attach();
  EXPECT_EQ(k->call(json{{"op", "kill"}, {"key", "flood"}}, 30s).value("ok", false), true);
}

TEST_F(Faults, TenThousandRequestsUnderAnOutputFlood) {
  auto c = attach();
  ASSERT_EQ(open(*c, "f")["ok"], true);
  // 8 MB over a few seconds: a flood, yet under the live limit however
  // slowly this test's reader gets to run on a loaded machine.
  c->sendData(1, "for i in $(seq 400); do head -c 20000 /dev/zero | tr '\\0' y; sleep 0.005; done\n");
  std::string batch;
  constexpr int n = 10'000, first = 1000;
  for (int i = 0; i < n; ++i) {
    json r = i % 2 ? json{{"op", "resize"}, {"channel", 1}, {"cols", 80}, {"rows", 24}} : json{{"op", "sessions"}};
    batch += req(first + i, r);
  }
  c->sendRaw(batch);
  int64_t next = first;
  bool inOrder = true;
  c->scan(
      [&](const Frame& f) {
        if (!f.msg.is_object() || f.msg.value("t", "") != "res") return false;
        int64_t id = f.msg.value("id", int64_t(-1));
        if (id < first) return false;  // the open's reply
        if (id != next || f.msg["ok"] != true) inOrder = false;
        ++next;
        return next == first + n;
      },
      120s);
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(next, first + n);
  // Nothing answered twice.
  int64_t replies = 0;
  for (auto& f : c->frames())
    if (f.msg.is_object() && f.msg.value("t", "") == "res") ++replies;
  EXPECT_EQ(replies, n + 2);  // with the hello and the open
  EXPECT_FALSE(c->closed());
}

TEST(FaultsRestart, KilledMidStreamThenACleanStart) {
  TempDir home;
  startup::DaemonReaper reaper{home.path()};
  for (int round = 0; round < 3; ++round) {
    DaemonProc d(home.path());
    ASSERT_TRUE(d.ready());
    {
      Client c(d.sockPath());
      ASSERT_EQ(c.hello()["ok"], true);
      ASSERT_EQ(c.call(json{{"op", "open"}, {"key", "k"}}, 30s)["ok"], true);
      // 8 MB, paced: mid-stream when the first MiB has come, yet under the
      // live limit however slowly this test's reader runs on a loaded
      // machine (an endless `yes` got its reader cut off under TSan).
      c.sendData(1, "for i in $(seq 400); do head -c 20000 /dev/zero | tr '\\0' y; sleep 0.005; done\n");
      ASSERT_TRUE(c.waitDataSize(1, 1 << 20, 30s)) << "link closed: " << c.closed() << ", bytes " << c.data(1).size();
      ::kill(d.pid(), SIGKILL);
      EXPECT_EQ(d.waitExit(), -1);
    }
    DaemonProc next(home.path());
    ASSERT_TRUE(next.ready());
    EXPECT_EQ(startup::lockPid(home.path()), next.pid());
    // Only the daemon's own files, the lock holding the new pid in full.
    std::vector<std::string> names;
    DIR* dir = ::opendir(startup::dir(home.path()).c_str());
    while (auto* e = ::readdir(dir))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"dudave.lock", "dudave.sock"}));
    Client c(next.sockPath());
    ASSERT_EQ(c.hello()["ok"], true);
    EXPECT_EQ(c.call(json{{"op", "sessions"}})["sessions"], json::array());
    ::kill(next.pid(), SIGKILL);
    next.waitExit();
  }
}
