// The daemon's own files under ~/.kelmo (the browser shim, the store of hook
// generations, their temporary names, the shim's directory) with something
// else planted there: the daemon still answers, panes still echo, nothing is
// written through a link and memory stays small.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "e2e/startup.h"
#include "support/client.h"

using namespace testutil;

namespace {

void put(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

bool isRegular(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The most memory the process has held; 0 when unknown.
long peakKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long kib = 0;
  while (in >> key) {
    if (key == "VmHWM:" && in >> kib) return kib;
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

struct Home {
  TempDir tmp;
  std::string home = tmp.path();
  std::string kelmo = home + "/.kelmo";
  std::string bin = kelmo + "/bin";
  std::string shim = bin + "/xdg-open";
  std::string store = kelmo + "/dudave/hook-gens.json";
  std::string victim = home + "/victim";
};

// A file of the user's that a planted link points to; a daemon that wrote
// through the link would leave something else in it.
const std::string Precious = [] {
  std::string s;
  for (int i = 0; s.size() < 20000; ++i) s += "line " + std::to_string(i) + " of the user's own file\n";
  return s;
}();

struct Case {
  const char* what;
  std::function<void(const Home&)> plant;
  bool shim;  // whether sessions get the shim
};

// One case on a fresh HOME; a failed assertion ends only this case.
void check(const Case& c) {
  SCOPED_TRACE(c.what);
  Home h;
  ASSERT_EQ(::mkdir(h.kelmo.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((h.kelmo + "/dudave").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(h.bin.c_str(), 0755), 0);
  put(h.victim, Precious);
  c.plant(h);
  // Read only where no pipe was planted: opening one would wait for a writer.
  const std::string theirShim = isRegular(h.shim) ? startup::slurp(h.shim) : "";

  startup::DaemonReaper reaper{h.home};
  DaemonProc d(h.home);
  ASSERT_TRUE(d.ready());
  // Bounds for a hang only.
  Client cl(d.sockPath());
  ASSERT_EQ(cl.hello("client", 30s)["ok"], true);
  auto r = cl.call(json{{"op", "open"}, {"key", "k"}, {"since", 0}, {"cols", 80}, {"rows", 24}}, 30s);
  ASSERT_EQ(r["ok"], true) << r.dump();
  const auto ch = r["channel"].get<uint32_t>();
  cl.sendData(ch, "echo \"B=[$BROWSER]\" M''ARK\n");
  EXPECT_TRUE(cl.waitData(ch, "B=[" + std::string(c.shim ? h.shim : "") + "] MARK", 30s)) << cl.data(ch);

  // A line for the hook feed makes the store write its file.
  ASSERT_EQ(cl.call(json{{"op", "hooks.subscribe"}})["ok"], true);
  std::ofstream(h.kelmo + "/agent-sessions.jsonl", std::ios::app) << "{\"hook\":1}\n";
  EXPECT_TRUE(cl.event("hook", 30s).is_object());
  EXPECT_TRUE(isRegular(h.store));

  EXPECT_EQ(startup::slurp(h.victim), Precious);
  if (c.shim) {
    EXPECT_TRUE(isRegular(h.shim));
    EXPECT_EQ(startup::mode(h.bin) & 022, 0u);
  } else {
    // Not ours to touch: nothing written there, and theirs left as it was.
    EXPECT_EQ(startup::slurp(h.shim), theirShim);
    EXPECT_FALSE(startup::exists(h.home + "/elsewhere/xdg-open"));
  }
  if (startup::MemoryMeasurable) {
    const long peak = peakKiB(startup::workerOf(d.pid()));
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 100 << 10);
  }
}

TEST(HomeFiles, PlantedFilesNeitherStallNorBloatNorGetClobbered) {
  auto linkVictim = [](const std::string& at) {
    return [at](const Home& h) { ASSERT_EQ(::symlink(h.victim.c_str(), (h.home + at).c_str()), 0); };
  };
  std::vector<Case> cases = {
      {"named pipe at the shim", [](const Home& h) { ASSERT_EQ(::mkfifo(h.shim.c_str(), 0600), 0); }, true},
      {"link to /dev/zero at the shim", [](const Home& h) { ASSERT_EQ(::symlink("/dev/zero", h.shim.c_str()), 0); },
       true},
      {"link to a user's file at the shim", linkVictim("/.kelmo/bin/xdg-open"), true},
      {"link to a user's file at the shim's old temporary name", linkVictim("/.kelmo/bin/xdg-open.tmp"), true},
      {"named pipe at the store", [](const Home& h) { ASSERT_EQ(::mkfifo(h.store.c_str(), 0600), 0); }, true},
      {"link to /dev/zero at the store", [](const Home& h) { ASSERT_EQ(::symlink("/dev/zero", h.store.c_str()), 0); },
       true},
      // Sparse: it costs no disk, only whoever reads it.
      {"huge file at the store",
       [](const Home& h) {
         put(h.store, "");
         ASSERT_EQ(::truncate(h.store.c_str(), off_t{300} << 20), 0);
       },
       true},
      {"link to a user's file at the store's old temporary name", linkVictim("/.kelmo/dudave/hook-gens.json.tmp"),
       true},
      {"shim directory writable by all", [](const Home& h) { ASSERT_EQ(::chmod(h.bin.c_str(), 0777), 0); }, true},
      {"shim directory is a link",
       [](const Home& h) {
         ASSERT_EQ(::rmdir(h.bin.c_str()), 0);
         ASSERT_EQ(::mkdir((h.home + "/elsewhere").c_str(), 0755), 0);
         ASSERT_EQ(::symlink((h.home + "/elsewhere").c_str(), h.bin.c_str()), 0);
       },
       false},
  };
  if (::geteuid() == 0) {
    cases.push_back({"shim directory of another user",
                     [](const Home& h) {
                       put(h.shim, "#!/bin/sh\necho theirs\n");
                       ASSERT_EQ(::chmod(h.bin.c_str(), 0777), 0);
                       ASSERT_EQ(::chown(h.shim.c_str(), 65534, 65534), 0);
                       ASSERT_EQ(::chown(h.bin.c_str(), 65534, 65534), 0);
                     },
                     false});
  }

  for (const auto& c : cases) check(c);
}

// Another user's ~/.kelmo holds our shim's directory and the agents' logs:
// no daemon starts there, as none does in a socket directory of theirs.
TEST(HomeFiles, KelmoDirectoryOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a directory to another user";
  TempDir home;
  const std::string kelmo = home.path() + "/.kelmo";
  ASSERT_EQ(::mkdir(kelmo.c_str(), 0777), 0);
  ASSERT_EQ(::chown(kelmo.c_str(), 65534, 65534), 0);
  startup::DaemonReaper reaper{home.path()};
  startup::CommandProc serve(home.path(), {"serve"});
  EXPECT_EQ(serve.wait(30s), 1);
  EXPECT_EQ(serve.stderrText(), "dudave: " + kelmo + ": owned by uid 65534, not by us\n");
  EXPECT_FALSE(startup::exists(kelmo + "/dudave"));
}

// The state file of an upgrade is named on the command line: whatever
// stands at that name is refused at once, and removed like a bad state.
TEST(HomeFiles, ResumeReadsOnlyAStateFileOfOurOwn) {
  struct Case {
    const char* what;
    std::function<void(const std::string& file, const std::string& victim)> plant;
    std::string error;  // after "dudave: resume: " and the path
  };
  std::vector<Case> cases = {
      {"named pipe", [](auto& f, auto&) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, ": not a regular file"},
      {"link to a state-like file of the user's",
       [](auto& f, auto& v) { ASSERT_EQ(::symlink(v.c_str(), f.c_str()), 0); }, ""},
  };
  if (::geteuid() == 0) {
    cases.push_back({"file of another user",
                     [](auto& f, auto&) {
                       put(f, R"({"listener":0,"lock":0})");
                       ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
                     },
                     ": owned by uid 65534, not by us"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir home;
    const std::string file = home.path() + "/upgrade-1.json";
    const std::string victim = home.path() + "/victim";
    put(victim, R"({"listener":0,"lock":0})");
    c.plant(file, victim);
    startup::DaemonReaper reaper{home.path()};
    startup::CommandProc resume(home.path(), {"serve", "--resume-state", file});
    EXPECT_EQ(resume.wait(30s), 1);
    const std::string why = c.error.empty() ? "open " + file + ": too many levels of symbolic links" : file + c.error;
    EXPECT_EQ(resume.stderrText(), "dudave: resume: " + why + "\n");
    EXPECT_FALSE(startup::exists(file));
    EXPECT_EQ(startup::slurp(victim), R"({"listener":0,"lock":0})");
  }
}

}  // namespace
