// The worker that serves dies at random moments (SIGKILL, SIGSEGV, abort);
// the keeper holds every shell, its terminal and its output, and the next
// worker takes them back: a client that reopens with what it saw continues
// exactly there.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/startup.h"
#include "support/client.h"
#include "support/stream.h"
#include "support/testutil.h"

using namespace testutil;

namespace {

// Kills in the test below; each costs a worker's start and a reattach.
constexpr int Kills = 50;

struct Pane {
  std::string key;
  uint32_t ch = 0;
  int pid = 0;
  std::string text;  // everything shown, across every link
};

class KeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon = std::make_unique<DaemonProc>(home.path(), std::vector<std::string>{}, "", home.path() + "/stderr");
    ASSERT_TRUE(daemon->ready());
  }
  std::unique_ptr<Client> reattach() { return attachClient(daemon->sockPath(), 60s); }
  // Reopens the pane where its text ends; its shell must be the same.
  ::testing::AssertionResult reopen(Client& c, Pane& p) {
    auto r = c.call(json{{"op", "open"}, {"key", p.key}, {"since", p.text.size()}, {"cols", 80}, {"rows", 24}}, 30s);
    if (r["ok"] != true) return ::testing::AssertionFailure() << p.key << ": " << r.dump();
    if (r["created"] != false || r["pid"] != p.pid) return ::testing::AssertionFailure() << p.key << ": " << r.dump();
    if (r["replay_from"] != p.text.size() || r["reset"] != false)
      return ::testing::AssertionFailure() << p.key << " resumes elsewhere: " << r.dump();
    p.ch = r["channel"];
    return ::testing::AssertionSuccess();
  }
  TempDir home;
  std::unique_ptr<DaemonProc> daemon;
};

// The numbers of the stream strictly increase; each skipped run is one read
// lost with a worker, counted in `lost`.
::testing::AssertionResult inOrder(const std::string& text, int& lost, int& last) {
  static const std::regex num("num-([0-9]+)\r\n");
  lost = 0;
  last = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), num); it != std::sregex_iterator(); ++it) {
    int got = std::stoi((*it)[1]);
    if (got <= last) return ::testing::AssertionFailure() << "num-" << got << " after num-" << last;
    if (got != last + 1) ++lost;
    last = got;
  }
  return ::testing::AssertionSuccess();
}

void touch(const std::string& path) { ::close(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)); }

// The upgrade state files in the daemon's folder.
std::vector<std::string> stateFiles(const std::string& home) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(startup::dir(home).c_str())) {
    while (auto* e = ::readdir(d))
      if (std::string_view(e->d_name).starts_with("upgrade-")) out.push_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

// The process group of a process (field 5 of its stat line); -1 when gone.
int groupOf(int pid) {
  std::string stat = startup::slurp("/proc/" + std::to_string(pid) + "/stat");
  auto p = stat.rfind(')');
  if (p == std::string::npos) return -1;
  std::istringstream in(stat.substr(p + 2));
  std::string state;
  int ppid = 0, pgrp = -1;
  in >> state >> ppid >> pgrp;
  return pgrp;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST_F(KeeperTest, ShellsAndOutputOutliveTheWorker) {
  const int keeper = daemon->pid();
  const std::string stop = home.path() + "/stop-stream", trigger = home.path() + "/end-late";
  Pane num, cat, dead, late;
  num.key = "num", cat.key = "cat", dead.key = "dead", late.key = "late";
  auto c = reattach();
  ASSERT_TRUE(c);
  for (Pane* p : {&num, &cat, &dead, &late}) {
    auto r = c->call(json{{"op", "open"}, {"key", p->key}, {"since", 0}, {"cols", 80}, {"rows", 24}}, 30s);
    ASSERT_EQ(r["ok"], true) << r.dump();
    p->ch = r["channel"];
    p->pid = r["pid"];
  }
  c->sendData(num.ch, streamCommand(stop));
  c->sendData(cat.ch, "stty -echo; cat\n");
  c->sendData(dead.ch, "exit 7\n");
  ASSERT_EQ(c->event("exit", 30s)["code"], 7);
  // Ends with 9 once the file exists: after the first kill, when it is the
  // keeper's child and only the keeper can reap it.
  c->sendData(late.ch, "while [ ! -e " + trigger + " ]; do sleep 0.05; done; exit 9\n");
  ASSERT_TRUE(c->waitData(num.ch, "num-5\r\n", 30s));

  std::mt19937 rng(std::random_device{}());
  int lostBefore = 0;
  for (int i = 0; i < Kills; ++i) {
    SCOPED_TRACE("kill " + std::to_string(i));
    // A line typed now is echoed once by cat, whatever comes.
    const std::string typed = "typed-" + std::to_string(i);
    c->sendData(cat.ch, typed + "\n");
    ASSERT_TRUE(c->waitData(cat.ch, typed + "\r\n", 30s));
    const int worker = startup::workerOf(keeper);
    ASSERT_GT(worker, 0);
    // The moment: while the stream flows, with a request in flight, or
    // during an upgrade (to the same program).
    switch (i % 3) {
      case 1: c->request(json{{"op", "sessions"}}); break;
      case 2: c->request(json{{"op", "upgrade"}, {"path", dudaveBin()}}); break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));  // when, not a wait for anything
    const int sig = i % 5 == 3 ? SIGSEGV : i % 5 == 4 ? SIGABRT : SIGKILL;
    ::kill(worker, sig);
    ASSERT_TRUE(c->waitClosed(30s));
    for (Pane* p : {&num, &cat, &dead, &late}) p->text += c->data(p->ch);
    if (i == 0) touch(trigger);
    // As a worker killed between an upgrade's state file and its read
    // leaves it (the kills mid-upgrade may or may not hit that moment).
    if (i == 1) touch(startup::dir(home.path()) + "/upgrade-left.json");

    c = reattach();
    ASSERT_TRUE(c) << "no worker after the kill";
    EXPECT_EQ(daemon->pid(), keeper);
    for (Pane* p : {&num, &cat, &late}) ASSERT_TRUE(reopen(*c, *p));
    EXPECT_EQ(stateFiles(home.path()), std::vector<std::string>{}) << "left by an upgrade cut short";
    int lost = 0, last = 0;
    ASSERT_TRUE(inOrder(num.text, lost, last));
    EXPECT_LE(lost - lostBefore, 1) << "more than the one read in flight was lost";
    lostBefore = lost;
  }

  auto list = c->call(json{{"op", "sessions"}}, 30s)["sessions"];
  ASSERT_EQ(list.size(), 4u) << list.dump();
  std::map<std::string, json> byKey;
  for (auto& s : list) byKey[s["key"]] = s;
  EXPECT_EQ(byKey["dead"]["alive"], false);
  EXPECT_EQ(byKey["dead"]["exit_code"], 7);
  EXPECT_EQ(byKey["late"]["alive"], false);
  EXPECT_EQ(byKey["late"]["exit_code"], 9);
  EXPECT_EQ(byKey["num"]["alive"], true);
  EXPECT_EQ(byKey["cat"]["alive"], true);

  touch(stop);
  ASSERT_TRUE(c->waitData(num.ch, StreamEnd, 60s));
  num.text += c->data(num.ch);
  int lost = 0, last = 0;
  ASSERT_TRUE(inOrder(num.text.substr(0, num.text.find(StreamEnd)), lost, last));
  // What the test saw is what the ring holds, numbers lost and all.
  auto whole = c->call(json{{"op", "open"}, {"key", "num"}, {"since", 0}, {"cols", 80}, {"rows", 24}}, 30s);
  ASSERT_TRUE(c->waitData(whole["channel"], StreamEnd, 30s));
  EXPECT_EQ(c->data(whole["channel"]).substr(0, num.text.find(StreamEnd)),
            num.text.substr(0, num.text.find(StreamEnd)));
  std::cout << "[ keeper   ] " << Kills << " kills, " << last << " lines, " << lost << " reads lost\n";

  cat.text += c->data(cat.ch);
  for (int i = 0; i < Kills; ++i)
    EXPECT_EQ(count(cat.text, "typed-" + std::to_string(i) + "\r\n"), 1u) << "typed-" << i;
}

// The worker after an upgrade's runs the new program, not the keeper's.
TEST_F(KeeperTest, AWorkerAfterAnUpgradeRunsTheNewProgram) {
  const std::string next = home.path() + "/dudave-next";
  {
    std::string bytes = startup::slurp(dudaveBin()) + "\nnext build\n";
    int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  auto c = reattach();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->call(json{{"op", "upgrade"}, {"path", next}}, 60s)["ok"], true);
  json hello;
  c = attachClient(daemon->sockPath(), 60s, &hello);
  ASSERT_TRUE(c);
  const std::string build = hello["build"];
  ::kill(startup::workerOf(daemon->pid()), SIGKILL);
  ASSERT_TRUE(c->waitClosed(30s));
  c = attachClient(daemon->sockPath(), 60s, &hello);
  ASSERT_TRUE(c);
  EXPECT_EQ(hello["build"], build);
  char exe[4096] = {};
  ASSERT_GT(
      ::readlink(("/proc/" + std::to_string(startup::workerOf(daemon->pid())) + "/exe").c_str(), exe, sizeof exe - 1),
      0);
  EXPECT_EQ(std::string(exe), next);
}

// The commands an exec runs end with the worker that runs them, whether it
// dies or the daemon stops, and so does whatever they started, even in a
// process group of their own; the keeper, whose children they become, reaps
// them.
TEST_F(KeeperTest, ExecCommandsEndWithTheirWorker) {
  const std::string pids = home.path() + "/pids";
  // A command, a job of it and a program of it in a group of its own.
  const std::string script = "sleep 1000 & echo $! >> " + pids +
                             "; perl -e 'setpgrp(0, 0); exec \"sleep\", \"1000\"' & echo $! >> " + pids +
                             "; echo $$ >> " + pids + "; wait";
  auto started = [&](Client& c) {
    ::unlink(pids.c_str());
    c.request(json{{"op", "exec"}, {"argv", {"sh", "-c", script}}, {"timeout_ms", 3600 * 1000}});
    std::vector<int> running;
    EXPECT_TRUE(startup::eventually(
        [&] {
          running.clear();
          std::istringstream in(startup::slurp(pids));
          for (int pid; in >> pid;) running.push_back(pid);
          return running.size() == 3 && groupOf(running[1]) == running[1];
        },
        30s))
        << startup::slurp(pids);
    return running;
  };
  auto gone = [&](const std::vector<int>& running) {
    for (int pid : running)
      EXPECT_TRUE(startup::eventually([&] { return !startup::exists("/proc/" + std::to_string(pid)); }, 30s))
          << "pid " << pid << " is left: " << startup::slurp("/proc/" + std::to_string(pid) + "/stat");
  };

  // The worker dies; the next one serves without them.
  auto c = reattach();
  ASSERT_TRUE(c);
  auto running = started(*c);
  ::kill(startup::workerOf(daemon->pid()), SIGKILL);
  ASSERT_TRUE(c->waitClosed(30s));
  c = reattach();
  ASSERT_TRUE(c) << "no worker after the kill";
  gone(running);

  // The daemon stops: nobody would keep their time limit.
  running = started(*c);
  EXPECT_EQ(c->call(json{{"op", "shutdown"}, {"force", true}}, 30s)["ok"], true);
  EXPECT_EQ(daemon->waitExit(), 0);
  gone(running);
}

// While every worker fails at its start the keeper waits between attempts,
// a minute once they keep failing; `attach` is told so at once rather than
// left in the listener's backlog, and passes nothing on as a frame.
TEST_F(KeeperTest, AttachIsToldWhileNoWorkerCanServe) {
  // A worker serves only under the keeper that the lock file names.
  {
    int fd = ::open(startup::lockFile(home.path()).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "1\n", 2), 2);
    ::close(fd);
  }
  ::kill(startup::workerOf(daemon->pid()), SIGKILL);
  ASSERT_TRUE(startup::eventually(
      [&] { return startup::slurp(home.path() + "/stderr").find("keeps failing at start") != std::string::npos; },
      60s));
  startup::AttachProc a(home.path());
  a.write(startup::helloFrame());
  EXPECT_EQ(a.rest(30s), "");
  EXPECT_EQ(a.wait(30s), 1);
  EXPECT_NE(a.stderrText().find("keeps failing to start"), std::string::npos) << a.stderrText();
  // A person's command is told the same, not of a broken frame.
  auto ls = runProgram({dudaveBin(), "ls"}, testEnv(home.path()));
  EXPECT_EQ(ls.status, 1);
  EXPECT_NE(ls.err.find("keeps failing to start"), std::string::npos) << ls.err;
}

// A kill of the keeper ends the daemon as a kill of the daemon always did:
// the worker goes with it, and so do the shells.
TEST_F(KeeperTest, KillOfTheKeeperEndsEverything) {
  auto c = reattach();
  ASSERT_TRUE(c);
  auto r = c->call(json{{"op", "open"}, {"key", "a"}, {"since", 0}, {"cols", 80}, {"rows", 24}}, 30s);
  ASSERT_EQ(r["ok"], true) << r.dump();
  const int shell = r["pid"];
  const int worker = startup::workerOf(daemon->pid());
  ASSERT_GT(worker, 0);
  ::kill(daemon->pid(), SIGKILL);
  EXPECT_TRUE(c->waitClosed(30s));
  EXPECT_TRUE(startup::eventually([&] { return startup::processGone(worker) && startup::processGone(shell); }, 30s));
  EXPECT_TRUE(startup::eventually([&] { return !startup::lockHeld(home.path()); }, 30s));
}

}  // namespace
