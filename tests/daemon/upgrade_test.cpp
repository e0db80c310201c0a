// The upgrade's pieces in this process: the state file, the check of a
// target, the refusal and rollback paths that never reach the exec, and the
// daemon that a resumed program builds.
#include "daemon/upgrade.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/path.h"
#include "daemon/daemon.h"
#include "daemon/hostenv.h"
#include "daemon/inprocess.h"
#include "os/faults.h"
#include "support/client.h"
#include "support/stream.h"
#include "support/testutil.h"

using namespace testutil;
using dudave::daemon::Config;
using dudave::daemon::Daemon;
using dudave::daemon::UpgradeState;
using dudave::os::FaultPoint;
using dudave::os::Faults;
using dudave::session::Handoff;

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d))
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

int ownFdCount() { return static_cast<int>(names("/proc/self/fd").size()); }

std::string script(const std::string& dir, const std::string& name, const std::string& body) {
  std::string path = dir + "/" + name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

// Bytes that are not text, and characters that the writer escapes.
const std::string RingBytes = std::string("a<b>&\x00\xff\r\n", 9);

}  // namespace

TEST(UpgradeState, TextAndItsReading) {
  UpgradeState st{7,
                  8,
                  {Handoff{"k<1>", 42, 1700000000123, true, 0, 9, 1 << 30, RingBytes, "ls\x03"},
                   Handoff{"gone", 43, 5, false, 130, -1, 0, "", ""}},
                  4294967295u,
                  {{1234, std::chrono::milliseconds(2500)}, {1240, std::chrono::milliseconds(0)}}};
  const std::string text = dudave::daemon::encodeState(st);
  EXPECT_EQ(text, R"({"listener":7,"lock":8,"sessions":[)"
                  R"({"key":"k\u003c1\u003e","pid":42,"started_at":1700000000123,"alive":true,"code":0,"fd":9,)"
                  R"("total":1073741824,"ring":"YTxiPiYA/w0K","input":"bHMD"},)"
                  R"({"key":"gone","pid":43,"started_at":5,"alive":false,"code":130,"fd":-1,"total":0,)"
                  R"("ring":"","input":""}],)"
                  R"("next_mcp":4294967295,"children":[{"pid":1234,"left_ms":2500},{"pid":1240,"left_ms":0}]})"
                  "\n");
  EXPECT_EQ(dudave::daemon::encodeState(UpgradeState{3, 4, {}, 0, {}}),
            "{\"listener\":3,\"lock\":4,\"sessions\":null,\"next_mcp\":0,\"children\":null}\n");

  auto back = dudave::daemon::decodeState(text);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->listener, 7);
  EXPECT_EQ(back->lock, 8);
  ASSERT_EQ(back->sessions.size(), 2u);
  auto& s = back->sessions[0];
  EXPECT_EQ(s.key, "k<1>");
  EXPECT_EQ(s.pid, 42);
  EXPECT_EQ(s.startedAt, 1700000000123);
  EXPECT_TRUE(s.alive);
  EXPECT_EQ(s.fd, 9);
  EXPECT_EQ(s.total, 1 << 30);
  EXPECT_EQ(s.ring, RingBytes);
  EXPECT_EQ(s.input, "ls\x03");
  EXPECT_EQ(back->sessions[1].code, 130);
  EXPECT_EQ(back->nextMcp, 4294967295u);
  ASSERT_EQ(back->children.size(), 2u);
  EXPECT_EQ(back->children[0].pid, 1234);
  EXPECT_EQ(back->children[0].left, std::chrono::milliseconds(2500));
  EXPECT_EQ(back->children[1].pid, 1240);

  // Member names in any case, unknown members ignored, null leaves a field
  // as it is.
  auto loose = dudave::daemon::decodeState(
      R"({"LISTENER":5,"Lock":6,"extra":[1],"sessions":[{"KEY":"x","Fd":null,"ring":null,"what":1}]})");
  ASSERT_TRUE(loose) << loose.error().text;
  EXPECT_EQ(loose->listener, 5);
  EXPECT_EQ(loose->lock, 6);
  ASSERT_EQ(loose->sessions.size(), 1u);
  EXPECT_EQ(loose->sessions[0].key, "x");
  EXPECT_EQ(loose->sessions[0].fd, -1);
  // A file of a program from before these members: nothing typed is
  // pending, numbers start afresh, no command runs.
  EXPECT_EQ(loose->sessions[0].input, "");
  EXPECT_EQ(loose->nextMcp, 0u);
  EXPECT_TRUE(loose->children.empty());

  struct Bad {
    const char* text;
    const char* error;
  };
  for (auto& b : std::vector<Bad>{
           {"[1]", "json: cannot read a array as a state"},
           {R"({"lock":1.5})", "lock: json: cannot read a number with a fraction as an integer"},
           {R"({"listener":4294967296})", "listener: json: number out of range"},
           {R"({"sessions":[{"ring":"abc"}]})", "sessions: ring: illegal base64 data"},
           {R"({"sessions":[{"alive":1}]})", "sessions: alive: json: cannot read a number as a boolean"},
           {R"({"sessions":[{"input":"!!"}]})", "sessions: input: illegal base64 data"},
           {R"({"next_mcp":-1})", "next_mcp: json: number out of range"},
           {R"({"children":[{"pid":"1"}]})", "children: pid: json: cannot read a string as a number"},
       }) {
    auto r = dudave::daemon::decodeState(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().text, b.error) << b.text;
  }
}

TEST(UpgradeState, FileIsPrivateAndServesOneStart) {
  TempDir t;
  const std::string dir = t.path() + "/kelmo/dudave";
  UpgradeState st{3, 4, {Handoff{"k", 1, 2, false, 1, -1, 3, "abc", ""}}, 0, {}};
  auto path = dudave::daemon::writeState(dir, st);
  ASSERT_TRUE(path) << path.error().text;
  struct stat sb;
  ASSERT_EQ(::stat(dir.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path->c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  auto files = names(dir);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].starts_with("upgrade-") && files[0].ends_with(".json")) << files[0];
  EXPECT_NE(files[0], "upgrade-.json");
  EXPECT_EQ(slurp(*path), dudave::daemon::encodeState(st));
  // A second one never meets the first.
  auto other = dudave::daemon::writeState(dir, st);
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *path);

  auto back = dudave::daemon::loadState(*path);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->sessions.at(0).ring, "abc");
  EXPECT_EQ(names(dir), std::vector<std::string>{dudave::baseName(*other)});

  // Removed even when it cannot be decoded.
  std::ofstream(*other) << "{\"lock\":";
  auto bad = dudave::daemon::loadState(*other);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, *other + ": invalid JSON");
  EXPECT_EQ(names(dir), std::vector<std::string>{});

  // Nothing is left behind where the directory cannot be made.
  std::ofstream(t.path() + "/file") << "";
  auto none = dudave::daemon::writeState(t.path() + "/file/dudave", st);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "mkdir " + t.path() + "/file: not a directory");
}

TEST(UpgradeTarget, TheWordUpgradeAmongTheOutput) {
  TempDir t;
  EXPECT_TRUE(dudave::daemon::checkTarget(script(t.path(), "spaced", "printf ' list\\tupgrade\\n  more '")));
  EXPECT_TRUE(dudave::daemon::checkTarget(script(t.path(), "noisy", "echo upgrade; echo warning >&2")));
  auto r = dudave::daemon::dupListener(-1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "not a socket listener");
}

namespace {

// A daemon that can upgrade: an executable that says so, a lock descriptor,
// and its socket directory under the temporary HOME, where its shells (plain
// sh) start too.
class Upgrade : public HostEnv {
 protected:
  void SetUp() override {
    HostEnv::SetUp();
    ::setenv("SHELL", "/bin/sh", 1);
    lock = ::open(at("lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    cfg.exe = script(home(), "next", "echo upgrade");
    cfg.lockFd = lock;
    cfg.hooksDir = home();
  }
  void TearDown() override {
    ::close(lock);
    HostEnv::TearDown();
  }
  int lock = -1;
  Config cfg;
};

}  // namespace

TEST_F(Upgrade, RefusedWithoutAnExecutableOrALock) {
  for (int which = 0; which < 2; ++which) {
    Config u = cfg;
    if (which == 0) u.exe = "";
    else u.lockFd = -1;
    InProcess p(u);
    Client c(p.sock);
    auto h = c.hello();
    EXPECT_EQ(h["capabilities"], json::array()) << which;
    auto r = c.call(json{{"op", "upgrade"}, {"path", cfg.exe}});
    EXPECT_EQ(r, (json{{"error", "unsupported"}, {"id", r["id"]}, {"ok", false}, {"t", "res"}})) << which;
  }
}

TEST_F(Upgrade, AFailedPauseResumesEverySession) {
  InProcess p(cfg);
  Client c(p.sock);
  ASSERT_EQ(c.hello()["capabilities"], json::array({"upgrade"}));
  const std::string stop = at("stop");
  for (int i = 1; i <= 5; ++i) {
    auto r = c.call(json{{"op", "open"}, {"key", "s" + std::to_string(i)}, {"cols", 80}, {"rows", 24}});
    ASSERT_EQ(r["channel"], i) << r.dump();
  }
  // The process watch keeps descriptors for what it watches, the programs in
  // the foreground included (a stream's `sleep` now and then). The count is
  // taken with every shell idle and looked at, and compared in that same
  // state at the end, once the streams are over.
  for (int i = 1; i <= 5; ++i) {
    const std::string key = "s" + std::to_string(i);
    ASSERT_FALSE(c.event("proc", 30s, [&](const json& m) { return m["key"] == key; }).is_null()) << key;
  }
  const int fds = ownFdCount();
  for (uint32_t i = 1; i <= 5; ++i) c.sendData(i, streamCommand(stop));
  for (uint32_t i = 1; i <= 5; ++i) ASSERT_TRUE(c.waitData(i, "num-3\r\n", 30s)) << i << ": " << c.data(i);

  // The third pause really pauses and then reports the failure that a
  // reader stuck past the limit would give; no pause follows it.
  Faults faults;
  faults.fail(FaultPoint::Pause, EIO, 2);
  dudave::os::FaultScope armed(faults);
  auto r = c.call(json{{"op", "upgrade"}}, 30s);
  EXPECT_EQ(r, (json{{"error", "pause s3: reader did not stop"}, {"id", r["id"]}, {"ok", false}, {"t", "res"}}));
  EXPECT_EQ(faults.calls(FaultPoint::Pause), 3);
  EXPECT_FALSE(c.closed());
  EXPECT_EQ(names(at("dudave")), std::vector<std::string>{});

  // Every reader runs again, the one whose pause failed included.
  for (uint32_t i = 1; i <= 5; ++i) {
    size_t had = c.data(i).size();
    EXPECT_TRUE(c.waitDataSize(i, had + 40, 30s)) << "session " << i << " stopped";
  }
  std::ofstream(stop) << "";
  for (uint32_t i = 1; i <= 5; ++i) {
    ASSERT_TRUE(c.waitData(i, StreamEnd, 30s)) << i;
    EXPECT_TRUE(contiguous(c.data(i), 10)) << "session " << i;
  }
  // Nothing of the failed upgrade is held: once the watch has seen the
  // shells idle again, the count is the one before it.
  EXPECT_TRUE(testutil::eventually([&] { return ownFdCount() == fds; }, 60s))
      << ownFdCount() << " descriptors, had " << fds;
}

// A state file that cannot be written (a full disk) rolls the upgrade back:
// the half-written file goes, and the session goes on being read.
TEST_F(Upgrade, AFailedStateWriteLeavesNothingBehind) {
  InProcess p(cfg);
  Client c(p.sock);
  ASSERT_EQ(c.hello()["capabilities"], json::array({"upgrade"}));
  ASSERT_EQ(c.call(json{{"op", "open"}, {"key", "k"}, {"cols", 80}, {"rows", 24}})["channel"], 1);
  Faults faults;
  faults.fail(FaultPoint::StateFile, ENOSPC);
  dudave::os::FaultScope armed(faults);
  auto r = c.call(json{{"op", "upgrade"}}, 30s);
  const std::string err = r.value("error", "");
  EXPECT_TRUE(err.starts_with("state: " + at("dudave") + "/upgrade-") &&
              err.ends_with(".json: write: no space left on device"))
      << r.dump();
  EXPECT_EQ(names(at("dudave")), std::vector<std::string>{});
  c.sendData(1, "echo after-$((3+4))\n");
  EXPECT_TRUE(c.waitData(1, "after-7", 30s)) << c.data(1);
}

TEST_F(Upgrade, ResumedDaemonKeepsAnExitedSessionForOneExitKeep) {
  auto clock = std::make_shared<dudave::ManualClock>();
  cfg.clock = clock;
  InProcess p(Daemon::resume(
      UpgradeState{-1, -1, {Handoff{"old", 999999, 1234, false, 9, -1, 12, "last words\r\n", ""}}, 0, {}}, cfg));
  Client c(p.sock);
  ASSERT_FALSE(c.hello().is_null());
  auto list = c.call(json{{"op", "sessions"}})["sessions"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], (json{{"alive", false}, {"exit_code", 9}, {"key", "old"}, {"pid", 999999}, {"started_at", 1234}}));
  auto r = c.call(json{{"op", "open"}, {"key", "old"}, {"since", 5}});
  EXPECT_EQ(r["replay_from"], 5);
  EXPECT_EQ(r["replay_to"], 12);
  EXPECT_EQ(c.event("exit")["code"], 9);
  EXPECT_TRUE(c.waitData(1, "words\r\n"));
  EXPECT_EQ(c.data(1), "words\r\n");
  // Its hour counts from the resume. Each move is taken in once the idle
  // loop, the timer thread and the client's process watch wait again.
  auto listed = [&] { return c.call(json{{"op", "sessions"}})["sessions"].size(); };
  clock->advance(cfg.exitKeep - 1ms);
  ASSERT_TRUE(clock->awaitWaiters(3));
  EXPECT_EQ(listed(), 1u);
  clock->advance(1ms);
  ASSERT_TRUE(clock->awaitWaiters(3));
  EXPECT_EQ(listed(), 0u);
}
