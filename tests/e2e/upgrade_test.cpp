// Live upgrade end to end: the built binary replaces itself in place, in a
// temporary HOME, while its shells run and print.
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "e2e/startup.h"
#include "support/client.h"
#include "support/stream.h"
#include "support/testutil.h"

using namespace testutil;
using startup::eventually;
using startup::slurp;

namespace {

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  ::chmod(path.c_str(), mode);
}

// A copy of the built binary with `tail` appended: it runs the same, and its
// fingerprint is its own.
std::string copyBinary(const std::string& to, const std::string& tail) {
  writeFile(to, slurp(dudaveBin()) + tail, 0755);
  return to;
}

// The "build" a daemon running `path` reports: the first 16 hex digits of the
// file's SHA-256.
std::string buildOf(const std::string& path) {
  std::string bytes = slurp(path);
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) out += {hex[d[i] >> 4], hex[d[i] & 15]};
  return out;
}

// Descriptors of the process, leaving out /proc and the files under it that
// the process watch keeps open on the programs it follows (their number
// follows the clients and what runs in the panes, not what an upgrade did).
int fdCount(int pid) {
  int n = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[256];
      ssize_t len = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      std::string_view t(target, len > 0 ? static_cast<size_t>(len) : 0);
      if (t == "/proc" || t.starts_with("/proc/")) continue;
      ++n;
    }
    ::closedir(d);
  }
  return n;
}

// Descriptors of the process, above the standard streams, that an exec
// would not close.
std::vector<int> inheritable(int pid) {
  std::vector<int> out;
  const std::string base = "/proc/" + std::to_string(pid);
  if (DIR* d = ::opendir((base + "/fd").c_str())) {
    while (auto* e = ::readdir(d)) {
      int fd = std::atoi(e->d_name);
      if (e->d_name[0] == '.' || fd < 3) continue;
      std::string info = slurp(base + "/fdinfo/" + e->d_name);
      auto at = info.find("flags:");
      if (at == std::string::npos) continue;  // closed meanwhile
      if ((std::stoul(info.substr(at + 6), nullptr, 8) & O_CLOEXEC) == 0) out.push_back(fd);
    }
    ::closedir(d);
  }
  return out;
}

std::vector<std::string> stateFiles(const std::string& home) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(startup::dir(home).c_str())) {
    while (auto* e = ::readdir(d))
      if (std::string(e->d_name).starts_with("upgrade-")) out.push_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

class UpgradeTest : public ::testing::Test {
 protected:
  void start(const std::string& bin = "") {
    daemon = std::make_unique<DaemonProc>(home.path(), std::vector<std::string>{}, bin, errPath());
    ASSERT_TRUE(daemon->ready());
  }
  std::string errPath() const { return home.path() + "/daemon-stderr"; }
  std::string sock() const { return daemon->sockPath(); }
  std::unique_ptr<Client> reattach(json* hello = nullptr) {
    auto c = attachClient(sock(), 60s, hello);
    EXPECT_TRUE(c) << "no hello reply";
    return c;
  }
  static json open(Client& c, const std::string& key, int64_t since = 0) {
    return c.call(json{{"op", "open"}, {"key", key}, {"since", since}, {"cols", 80}, {"rows", 24}});
  }
  static json upgrade(Client& c, const std::string& path) {
    json req{{"op", "upgrade"}};
    if (!path.empty()) req["path"] = path;
    return c.call(req, 60s);
  }
  // Types a command whose answer its own echo cannot show, and waits for it.
  static bool answers(Client& c, uint32_t ch, int n) {
    c.sendData(ch, "echo answer-$((" + std::to_string(n) + "+1000))\n");
    return c.waitData(ch, "answer-" + std::to_string(n + 1000), 30s);
  }
  std::string stopFile() const { return home.path() + "/stop-stream"; }

  TempDir home;
  std::unique_ptr<DaemonProc> daemon;
};

TEST_F(UpgradeTest, CarriesEverySessionIntoTheNewProgramTwice) {
  start();
  const int pid = daemon->pid();
  auto c = reattach();
  ASSERT_TRUE(c);
  // "a" answers keystrokes, "b" prints a numbered stream throughout, "dead"
  // has exited with 3.
  ASSERT_EQ(open(*c, "a")["channel"], 1);
  ASSERT_EQ(open(*c, "b")["channel"], 2);
  ASSERT_EQ(open(*c, "dead")["channel"], 3);
  ASSERT_TRUE(answers(*c, 1, 1));
  c->sendData(2, streamCommand(stopFile()));
  ASSERT_TRUE(c->waitData(2, "num-20\r\n", 30s));
  c->sendData(3, "exit 3\n");
  ASSERT_EQ(c->event("exit", 30s)["code"], 3);

  const std::string next = copyBinary(home.path() + "/dudave-next", "\nnext build\n");
  auto r = upgrade(*c, next);
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["sessions"], 3);
  // The link ends once the reply is out; what it got is where it resumes.
  ASSERT_TRUE(c->waitClosed(30s));
  const std::string seenA = c->data(1), seenB = c->data(2);

  json hello;
  auto d = reattach(&hello);
  ASSERT_TRUE(d);
  EXPECT_EQ(hello["build"], buildOf(next));
  EXPECT_EQ(hello["version"], "0.1.0");
  EXPECT_EQ(daemon->pid(), pid);
  // The worker, which serves, runs the new program in its own process.
  char exe[4096] = {};
  const int worker = startup::workerOf(pid);
  ASSERT_GT(::readlink(("/proc/" + std::to_string(worker) + "/exe").c_str(), exe, sizeof exe - 1), 0);
  EXPECT_EQ(std::string(exe), next);
  EXPECT_EQ(startup::lockPid(home.path()), pid);
  EXPECT_TRUE(startup::lockHeld(home.path()));
  EXPECT_TRUE(startup::exists(sock()));
  EXPECT_EQ(stateFiles(home.path()), std::vector<std::string>{});
  EXPECT_EQ(inheritable(pid), std::vector<int>{});
  EXPECT_EQ(inheritable(worker), std::vector<int>{});

  auto list = d->call(json{{"op", "sessions"}})["sessions"];
  ASSERT_EQ(list.size(), 3u) << list.dump();
  EXPECT_EQ(list[0]["key"], "a");
  EXPECT_EQ(list[0]["alive"], true);
  EXPECT_EQ(list[1]["key"], "b");
  EXPECT_EQ(list[1]["alive"], true);
  EXPECT_EQ(list[2]["key"], "dead");
  EXPECT_EQ(list[2]["alive"], false);
  EXPECT_EQ(list[2]["exit_code"], 3);

  // Each pane continues exactly where its client stopped.
  auto ra = open(*d, "a", static_cast<int64_t>(seenA.size()));
  EXPECT_EQ(ra["replay_from"], seenA.size());
  EXPECT_EQ(ra["reset"], false);
  auto rb = open(*d, "b", static_cast<int64_t>(seenB.size()));
  EXPECT_EQ(rb["replay_from"], seenB.size());
  auto rd = open(*d, "dead");
  EXPECT_EQ(d->event("exit", 30s)["code"], 3);
  const uint32_t a = ra["channel"], b = rb["channel"], dead = rd["channel"];
  EXPECT_TRUE(d->waitData(dead, "exit 3"));
  EXPECT_TRUE(answers(*d, a, 2));
  ASSERT_TRUE(d->waitData(b, "num-", 30s)) << "the stream stopped";

  // And again, back to the built binary, with the stream still running.
  r = upgrade(*d, dudaveBin());
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["sessions"], 3);
  ASSERT_TRUE(d->waitClosed(30s));
  const std::string seenB2 = seenB + d->data(b);
  auto e = reattach(&hello);
  ASSERT_TRUE(e);
  EXPECT_EQ(hello["build"], buildOf(dudaveBin()));
  EXPECT_EQ(daemon->pid(), pid);
  auto rb2 = open(*e, "b", static_cast<int64_t>(seenB2.size()));
  EXPECT_EQ(rb2["replay_from"], seenB2.size());
  auto ra2 = open(*e, "a", 0);
  EXPECT_TRUE(answers(*e, ra2["channel"], 3));
  writeFile(stopFile(), "");
  ASSERT_TRUE(e->waitData(rb2["channel"], StreamEnd, 60s));
  // Up to the end of the stream (a prompt may follow at any time).
  auto upToEnd = [](std::string s) { return s.substr(0, s.find(StreamEnd)); };
  const std::string whole = upToEnd(seenB2 + e->data(rb2["channel"]));
  EXPECT_TRUE(contiguous(whole, 20));
  // The ring agrees with what the three links saw together.
  auto full = open(*e, "b", 0);
  ASSERT_TRUE(e->waitData(full["channel"], StreamEnd));
  EXPECT_EQ(upToEnd(e->data(full["channel"])), whole);
  EXPECT_EQ(stateFiles(home.path()), std::vector<std::string>{});
}

TEST_F(UpgradeTest, WithoutAPathTakesTheFileNowAtTheSamePath) {
  ASSERT_EQ(::mkdir((home.path() + "/bin").c_str(), 0755), 0);
  const std::string exe = copyBinary(home.path() + "/bin/dudave", "\nfirst\n");
  start(exe);
  auto c = reattach();
  ASSERT_TRUE(c);
  ASSERT_EQ(open(*c, "s")["channel"], 1);
  ASSERT_TRUE(answers(*c, 1, 1));
  // Replaced the way installers do: a new file renamed over the old one.
  copyBinary(home.path() + "/bin/dudave.new", "\nsecond\n");
  ASSERT_EQ(::rename((home.path() + "/bin/dudave.new").c_str(), exe.c_str()), 0);

  auto r = upgrade(*c, "");
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["sessions"], 1);
  json hello;
  auto d = reattach(&hello);
  ASSERT_TRUE(d);
  EXPECT_EQ(hello["build"], buildOf(exe));
  auto rs = open(*d, "s", 0);
  EXPECT_TRUE(answers(*d, rs["channel"], 2));
}

TEST_F(UpgradeTest, ExactlyTheNamedDescriptorsCrossTheExec) {
  start();
  auto c = reattach();
  ASSERT_TRUE(c);
  // Without sessions: "sessions" null, and nothing else crosses.
  auto r = upgrade(*c, DUDAVE_FDPROBE);
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["sessions"], 0);
  auto d = reattach();
  ASSERT_TRUE(d);
  auto state = dudave::json::parse(slurp(home.path() + "/probe-state"));
  ASSERT_TRUE(state) << slurp(home.path() + "/probe-state");
  EXPECT_TRUE((*state)["sessions"].is_null());
  EXPECT_NE(slurp(home.path() + "/probe-state").find("\"sessions\":null,"), std::string::npos);

  // With two live sessions, an exited one, an idle connection and a command
  // running meanwhile.
  ASSERT_EQ(open(*d, "one")["channel"], 1);
  ASSERT_EQ(open(*d, "two")["channel"], 2);
  ASSERT_EQ(open(*d, "gone")["channel"], 3);
  d->sendData(3, "exit 5\n");
  ASSERT_EQ(d->event("exit", 30s)["code"], 5);
  ASSERT_TRUE(answers(*d, 1, 1));
  ASSERT_TRUE(answers(*d, 2, 2));
  Client idle(sock());
  ASSERT_TRUE(idle.ok());
  d->request(json{{"op", "exec"}, {"argv", {"sleep", "2"}}});
  r = upgrade(*d, DUDAVE_FDPROBE);
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["sessions"], 3);
  auto e = reattach();
  ASSERT_TRUE(e);

  std::string text = slurp(home.path() + "/probe-state");
  state = dudave::json::parse(text);
  ASSERT_TRUE(state) << text;
  std::map<int, std::string> want = {{0, ""}, {1, ""}, {2, ""}};
  want[(*state)["listener"].get<int>()] = "socket:[";
  want[(*state)["lock"].get<int>()] = startup::lockFile(home.path());
  // The worker's link to the keeper, which holds the sessions beyond it.
  want[(*state)["keeper"].get<int>()] = "socket:[";
  for (auto& s : (*state)["sessions"]) {
    if (s["alive"] == true) want[s["fd"].get<int>()] = "/dev/ptmx";
    else EXPECT_EQ(s["fd"], -1);
    // The ring's memory file, as the keeper holds it.
    want[s["ring_fd"].get<int>()] = "/memfd:dudave-ring";
  }
  EXPECT_EQ(want.size(), 3u + 3u + 2u + 3u) << text.substr(0, 300);
  std::map<int, std::string> got;
  std::istringstream in(slurp(home.path() + "/probe-fds"));
  for (std::string line; std::getline(in, line);) {
    auto sp = line.find(' ');
    got[std::stoi(line.substr(0, sp))] = line.substr(sp + 1);
  }
  ASSERT_EQ(got.size(), want.size()) << slurp(home.path() + "/probe-fds");
  for (auto& [fd, link] : want) {
    ASSERT_TRUE(got.count(fd)) << "descriptor " << fd << " did not cross";
    EXPECT_TRUE(got[fd].starts_with(link)) << fd << " is " << got[fd];
  }
  // The new program holds every one of them close-on-exec again.
  EXPECT_EQ(inheritable(startup::workerOf(daemon->pid())), std::vector<int>{});
}

TEST_F(UpgradeTest, FailedUpgradesRollBackAndServeOn) {
  start();
  const int pid = daemon->pid();
  auto c = reattach();
  ASSERT_TRUE(c);
  ASSERT_EQ(open(*c, "k")["channel"], 1);
  ASSERT_EQ(open(*c, "stream")["channel"], 2);
  c->sendData(2, streamCommand(stopFile()));
  ASSERT_TRUE(c->waitData(2, "num-5\r\n", 30s));
  // The process watch keeps descriptors for what it watches: each case
  // counts them once it has looked at both sessions.
  for (const char* key : {"k", "stream"})
    ASSERT_FALSE(c->event("proc", 30s, [&](const json& m) { return m["key"] == key; }).is_null()) << key;
  std::string seenStream;  // by links that are gone

  const std::string h = home.path();
  auto script = [&](const std::string& name, const std::string& body) {
    writeFile(h + "/" + name, "#!/bin/sh\n" + body + "\n", 0755);
    return h + "/" + name;
  };
  const bool root = ::geteuid() == 0;
  const std::string dir = startup::dir(h);
  struct Case {
    std::string name;
    std::string path;
    std::string error;  // "" for the exec that fails after the reply
    std::function<void()> before = nullptr, after = nullptr;
  };
  std::vector<Case> cases = {
      {"target missing", h + "/nope", "target " + h + "/nope: fork/exec " + h + "/nope: no such file or directory"},
      {"prints nothing", script("quiet", "true"), "target " + h + "/quiet does not support upgrade"},
      {"words that only contain it", script("near", "echo upgrades noupgrade UPGRADE up-grade"),
       "target " + h + "/near does not support upgrade"},
      {"fails", script("fails", "echo upgrade; exit 3"), "target " + h + "/fails: exit status 3"},
      // Asleep far longer than the test's own wait for the reply: a reply
      // at all shows that the check gave up at its limit.
      {"sleeps past the limit", script("sleepy", "sleep 1000; echo upgrade"),
       "target " + h + "/sleepy: timed out after 5s"},
      // Root writes into a read-only directory, so there the directory is
      // taken away and a file stands in its place.
      {"state file cannot be written", dudaveBin(),
       root ? "state: mkdir " + dir + ": not a directory" : "state: open " + dir + "/upgrade-*.json: permission denied",
       [&] {
         if (root) {
           ASSERT_EQ(::rename(dir.c_str(), (dir + ".away").c_str()), 0);
           writeFile(dir, "");
         } else {
           ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);
         }
       },
       [&] {
         if (root) {
           ASSERT_EQ(::unlink(dir.c_str()), 0);
           ASSERT_EQ(::rename((dir + ".away").c_str(), dir.c_str()), 0);
         } else {
           ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
         }
       }},
      // Gone between the check and the exec.
      {"exec fails", script("vanishes", "rm -f \"$0\"; echo upgrade"), ""},
  };
  int n = 10;
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    const int fds = fdCount(pid);
    if (k.before) k.before();
    auto t0 = std::chrono::steady_clock::now();
    auto r = upgrade(*c, k.path);
    auto took = std::chrono::steady_clock::now() - t0;
    if (k.after) k.after();
    if (k.error.empty()) {
      // The reply went out before the exec failed; the link is closed.
      EXPECT_EQ(r["ok"], true) << r.dump();
      ASSERT_TRUE(c->waitClosed(30s));
      seenStream += c->data(2);
      EXPECT_TRUE(eventually([&] {
        return slurp(errPath()).find("dudave: upgrade exec: " + k.path + ": no such file or directory\n") !=
               std::string::npos;
      })) << slurp(errPath());
      c = reattach();
      ASSERT_TRUE(c);
      ASSERT_EQ(open(*c, "k")["channel"], 1);
      auto rs = open(*c, "stream", static_cast<int64_t>(seenStream.size()));
      EXPECT_EQ(rs["replay_from"], seenStream.size());
      ASSERT_EQ(rs["channel"], 2);
    } else {
      EXPECT_EQ(r, (json{{"error", k.error}, {"id", r["id"]}, {"ok", false}, {"t", "res"}}));
      EXPECT_FALSE(c->closed());
    }
    if (k.name == "sleeps past the limit") {
      EXPECT_GE(took, 4900ms);
    }
    EXPECT_EQ(daemon->pid(), pid);
    EXPECT_EQ(stateFiles(h), std::vector<std::string>{});
    // Every session goes on with its reader, and nothing was left open.
    EXPECT_TRUE(answers(*c, 1, ++n));
    const size_t had = c->data(2).size();
    EXPECT_TRUE(c->waitDataSize(2, had + 20, 30s)) << "the stream stopped";
    EXPECT_TRUE(eventually([&] { return fdCount(pid) == fds; }, 30s)) << fdCount(pid) << " descriptors, had " << fds;
    EXPECT_EQ(inheritable(pid), std::vector<int>{});
  }
  writeFile(stopFile(), "");
  ASSERT_TRUE(c->waitData(2, StreamEnd, 60s));
  EXPECT_TRUE(contiguous(seenStream + c->data(2), 100));
}

TEST_F(UpgradeTest, ANewProgramThatCannotResumeExitsWithItsMessage) {
  const std::string h = home.path();
  struct Case {
    std::string name;
    std::string content;  // none: the file does not exist
    std::string message;
  };
  std::vector<Case> cases = {
      {"no such file", "", "dudave: resume: open " + h + "/state.json: no such file or directory\n"},
      {"not JSON", "{\"listener\":", "dudave: resume: " + h + "/state.json: invalid JSON\n"},
      {"a list for sessions", R"({"listener":0,"lock":0,"sessions":{}})",
       "dudave: resume: " + h + "/state.json: sessions: json: cannot read a object as a list\n"},
      {"no lock", R"({"listener":0,"sessions":null})", "dudave: resume lock: dudave.lock: bad file descriptor\n"},
      {"listener not open", R"({"listener":97,"lock":0})",
       "dudave: resume listener: dudave.sock: bad file descriptor\n"},
      {"listener not a socket", R"({"listener":1,"lock":0})",
       "dudave: resume listener: dudave.sock: socket operation on non-socket\n"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string file = h + "/state.json";
    if (!k.content.empty()) writeFile(file, k.content, 0600);
    auto r = runProgram({dudaveBin(), "serve", "--resume-state", file}, testEnv(h));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, k.message);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(startup::exists(file));
  }
}

// Fixed-width numbers, so that a byte lost, repeated or out of place shows.
std::string numbered(int from, int count) {
  std::string out;
  char buf[16];
  for (int i = from; i < from + count; ++i) {
    std::snprintf(buf, sizeof buf, "%06d,", i);
    out += buf;
  }
  return out;
}

// Whether `pid` has been reaped (or its number now names another parent's
// process): a zombie of `parent` still counts as there.
bool reapedBy(int parent, int pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto p = stat.rfind(')');
  if (p == std::string::npos) return true;
  std::istringstream in(stat.substr(p + 2));
  std::string state;
  int ppid = 0;
  in >> state >> ppid;
  return ppid != parent;
}

int pidIn(const std::string& path) {
  int pid = 0;
  EXPECT_TRUE(eventually(
      [&] {
        try {
          pid = std::stoi(slurp(path));
          return pid > 0;
        } catch (...) {
          return false;
        }
      },
      30s))
      << path;
  return pid;
}

// A raw-mode program that reads nothing until told to leaves what is typed
// meanwhile in the daemon's queue; the exec must not take it along.
TEST_F(UpgradeTest, InputTheShellHasNotReadYetCrossesTheExecInOrder) {
  start();
  auto c = reattach();
  ASSERT_TRUE(c);
  ASSERT_EQ(open(*c, "raw")["channel"], 1);
  const std::string go = home.path() + "/go", got = home.path() + "/got";
  const std::string before = numbered(1, 30000), after = numbered(30001, 2000);
  c->sendData(1, "stty raw -echo; echo raw-$((1+1))-on; while [ ! -e " + go + " ]; do sleep 0.05; done; head -c " +
                     std::to_string(before.size() + after.size()) + " > " + got +
                     "; stty sane; echo typed-$((40+2))\n");
  ASSERT_TRUE(c->waitData(1, "raw-2-on", 30s));
  // Far more than the terminal takes without a reader.
  for (size_t i = 0; i < before.size(); i += 4096) c->sendData(1, before.substr(i, 4096));

  const std::string next = copyBinary(home.path() + "/dudave-next", "\nnext build\n");
  auto r = upgrade(*c, next);
  ASSERT_EQ(r["ok"], true) << r.dump();
  auto d = reattach();
  ASSERT_TRUE(d);
  const uint32_t ch = open(*d, "raw", static_cast<int64_t>(c->data(1).size()))["channel"];
  // Typed after the upgrade: behind what the old program had queued.
  for (size_t i = 0; i < after.size(); i += 4096) d->sendData(ch, after.substr(i, 4096));
  writeFile(go, "");
  ASSERT_TRUE(d->waitData(ch, "typed-42", 60s))
      << "the program got " << slurp(got).size() << " of " << before.size() + after.size() << " bytes";
  EXPECT_TRUE(slurp(got) == before + after) << "what the program read differs from what was typed";
}

// Connections made while an upgrade is under way wait for the new program
// and are greeted by it; none is taken by the old one and cut by the exec.
TEST_F(UpgradeTest, ConnectionsMadeDuringTheUpgradeAreGreetedByTheNewProgram) {
  start();
  const std::string printed = home.path() + "/printed";
  // The asking link reads nothing: a few MiB of output wait for it, so the
  // old program waits out its drain limit after the reply.
  int fd = connectTo(sock());
  ASSERT_GE(fd, 0);
  writeAllFd(fd, startup::helloFrame(1));
  writeAllFd(fd, dudave::wire::json(json{{"id", 2}, {"op", "open"}, {"key", "loud"}, {"t", "req"}}));
  writeAllFd(fd, dudave::wire::data(1, "seq 1 300000; touch " + printed + "\n"));
  ASSERT_TRUE(eventually([&] { return startup::exists(printed); }, 60s));
  const std::string next = copyBinary(home.path() + "/dudave-next", "\nnext build\n");
  writeAllFd(fd, dudave::wire::json(json{{"id", 3}, {"op", "upgrade"}, {"path", next}, {"t", "req"}}));
  // The state file exists from just before the reply until the new program
  // has read it.
  ASSERT_TRUE(eventually([&] { return !stateFiles(home.path()).empty(); }, 30s));
  std::vector<std::unique_ptr<Client>> late;
  for (int i = 0; i < 5; ++i) {
    late.push_back(std::make_unique<Client>(sock()));
    ASSERT_TRUE(late.back()->ok());
    late.back()->sendJSON(json{{"id", 1}, {"op", "hello"}, {"protocol", 1}, {"role", "status"}, {"t", "req"}});
  }
  for (auto& l : late) {
    auto h = l->reply(1, 60s);
    ASSERT_TRUE(h.is_object()) << "a connection was closed without a hello reply";
    EXPECT_EQ(h["build"], buildOf(next)) << h.dump();
  }
  ::close(fd);
}

// A link replaced while its upgrade's target was being checked speaks for
// nobody: its upgrade must not run, cut the new link and leave that link's
// own upgrade unanswered.
TEST_F(UpgradeTest, AReplacedClientsUpgradeDoesNotRun) {
  start();
  const std::string h = home.path();
  writeFile(h + "/slow-check",
            "#!/bin/sh\n"
            "if [ \"$1\" = capabilities ]; then\n"
            "  touch \"$HOME/checking\"\n"
            "  while [ ! -e \"$HOME/release\" ]; do sleep 0.02; done\n"
            "  touch \"$HOME/checked\"; echo upgrade; exit 0\n"
            "fi\n"
            "exec " +
                dudaveBin() + " \"$@\"\n",
            0755);
  auto a = reattach();
  ASSERT_TRUE(a);
  ASSERT_EQ(open(*a, "s")["channel"], 1);
  a->request(json{{"op", "upgrade"}, {"path", h + "/slow-check"}});
  ASSERT_TRUE(eventually([&] { return startup::exists(h + "/checking"); }, 30s));
  auto b = reattach();
  ASSERT_TRUE(b);
  ASSERT_FALSE(a->event("replaced", 30s).is_null());
  writeFile(h + "/release", "");
  // A's upgrade goes on (or not) from here, while B's own target is checked.
  ASSERT_TRUE(eventually([&] { return startup::exists(h + "/checked"); }, 30s));

  const std::string next = copyBinary(h + "/dudave-next", "\nnext build\n");
  auto r = upgrade(*b, next);
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["sessions"], 1);
  json hello;
  auto c = reattach(&hello);
  ASSERT_TRUE(c);
  EXPECT_EQ(hello["build"], buildOf(next));
}

// Commands of "exec" still running at the exec become children of the new
// program: it reaps the one that ends, kills the one that outlives its time
// limit, and answers neither.
TEST_F(UpgradeTest, CommandsRunningAtTheExecAreReapedByTheNewProgram) {
  start();
  const int pid = daemon->pid();
  const std::string h = home.path();
  auto c = reattach();
  ASSERT_TRUE(c);
  // Ids that no request of the next link uses.
  const int64_t ends = 9001, lingers = 9002;
  c->request(
      json{{"id", ends},
           {"op", "exec"},
           {"argv", {"sh", "-c", "echo $$ > \"$HOME/ends\"; while [ ! -e \"$HOME/go\" ]; do sleep 0.05; done"}}});
  c->request(json{{"id", lingers},
                  {"op", "exec"},
                  {"argv", {"sh", "-c", "echo $$ > \"$HOME/lingers\"; exec sleep 600"}},
                  {"timeout_ms", 4000}});
  const int endsPid = pidIn(h + "/ends"), lingersPid = pidIn(h + "/lingers");
  ASSERT_GT(endsPid, 0);
  ASSERT_GT(lingersPid, 0);

  auto r = upgrade(*c, dudaveBin());
  ASSERT_EQ(r["ok"], true) << r.dump();
  auto d = reattach();
  ASSERT_TRUE(d);
  EXPECT_FALSE(startup::processGone(endsPid)) << "ended before its time";
  writeFile(h + "/go", "");
  EXPECT_TRUE(eventually([&] { return reapedBy(pid, endsPid); }, 30s)) << "left a zombie";
  EXPECT_TRUE(eventually([&] { return reapedBy(pid, lingersPid); }, 30s)) << "not ended at its limit";
  d->call(json{{"op", "sessions"}});
  for (auto& f : d->frames()) {
    if (!f.msg.is_object() || !f.msg.contains("id")) continue;
    EXPECT_NE(f.msg["id"], ends) << f.msg.dump();
    EXPECT_NE(f.msg["id"], lingers) << f.msg.dump();
  }
}

// After an upgrade a polite stop works as before one: the shells get their
// hang-up, the socket goes, the lock is freed and the daemon ends with 0.
TEST_F(UpgradeTest, StopSignalsEndTheResumedProgram) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    start();
    auto c = reattach();
    ASSERT_TRUE(c);
    ASSERT_EQ(open(*c, "s")["channel"], 1);
    ASSERT_TRUE(answers(*c, 1, 1));
    auto list = c->call(json{{"op", "sessions"}})["sessions"];
    ASSERT_EQ(list.size(), 1u);
    const int shell = list[0]["pid"];
    auto r = upgrade(*c, dudaveBin());
    ASSERT_EQ(r["ok"], true) << r.dump();
    auto d = reattach();
    ASSERT_TRUE(d);
    ASSERT_EQ(::kill(daemon->pid(), sig), 0);
    EXPECT_EQ(daemon->waitExit(30s), 0);
    EXPECT_FALSE(startup::exists(sock()));
    EXPECT_FALSE(startup::lockHeld(home.path()));
    EXPECT_TRUE(eventually([&] { return startup::processGone(shell); }, 30s));
    daemon.reset();
  }
}

// Bridge numbers go on from the old program's: the application's answer
// to a bridge that went with the exec can never reach a new one.
TEST_F(UpgradeTest, BridgeNumbersAreNotGivenAgainAfterAnUpgrade) {
  start();
  auto c = reattach();
  ASSERT_TRUE(c);
  Client b1(sock());
  ASSERT_EQ(b1.hello("mcp")["conn"], 1);
  Client b2(sock());
  ASSERT_EQ(b2.hello("mcp")["conn"], 2);
  auto r = upgrade(*c, dudaveBin());
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_TRUE(b1.waitClosed(30s));
  auto d = reattach();
  ASSERT_TRUE(d);
  Client b3(sock());
  EXPECT_EQ(b3.hello("mcp")["conn"], 3);
  for (int old : {1, 2}) {
    auto reply =
        d->call(json{{"op", "mcp.reply"}, {"conn", old}, {"data", "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}"}});
    EXPECT_EQ(reply["error"], "enoent") << old;
  }
}

}  // namespace

// The first hello after an upgrade takes a login PATH probed while the
// sessions were being restored: that login shell must not inherit a
// terminal, the listener or the lock the exec handed over.
TEST_F(UpgradeTest, TheEarlyLoginShellInheritsNothingHandedOver) {
  const std::string shell = home.path() + "/loginsh";
  writeFile(shell,
            "#!/bin/sh\n"
            "case \"$*\" in *DUDAVE_PATH*) ls -l /proc/$$/fd/ >> \"$HOME/probe-fds\" ;; esac\n"
            "exec /bin/sh \"$@\"\n",
            0755);
  daemon = std::make_unique<DaemonProc>(home.path(), std::vector<std::string>{"SHELL=" + shell}, "", errPath());
  ASSERT_TRUE(daemon->ready());
  auto c = reattach();
  ASSERT_TRUE(c);
  ASSERT_EQ(open(*c, "s")["channel"], 1);
  ASSERT_TRUE(answers(*c, 1, 1));
  ::unlink((home.path() + "/probe-fds").c_str());

  auto r = upgrade(*c, "");
  EXPECT_EQ(r["ok"], true) << r.dump();
  auto d = reattach();
  ASSERT_TRUE(d);
  std::string fds = slurp(home.path() + "/probe-fds");
  ASSERT_NE(fds, "") << "no login shell ran for the hello";
  for (const char* held : {"ptmx", "socket:", "dudave.lock"}) EXPECT_EQ(fds.find(held), std::string::npos) << fds;
  auto rs = open(*d, "s", 0);
  EXPECT_TRUE(answers(*d, rs["channel"], 2));
}
