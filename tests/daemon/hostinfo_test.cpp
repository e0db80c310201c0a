#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "daemon/expand.h"
#include "daemon/hello.h"
#include "daemon/hostenv.h"
#include "daemon/loginpath.h"
#include "support/testutil.h"

using namespace dudave;
using namespace dudave::daemon;
using namespace std::chrono_literals;

namespace {

class HostInfo : public HostEnv {
 protected:
  // Makes an executable script at `rel` under home and returns its path.
  std::string script(const std::string& rel, const std::string& body) {
    std::string p = at(rel);
    writeFile(p, "#!/bin/sh\n" + body, 0755);
    return p;
  }
  // Probes with a limit on the test's clock, which moves past it once the
  // shell has written `ready` (a pid and a line end): however slow the
  // machine, the limit strikes at that point.
  std::string probePastTheLimit(const std::string& ready) {
    dudave::ManualClock clock;
    std::string got;
    std::thread t([&] { got = probeLoginPath(LoginPathLimit, clock); });
    EXPECT_TRUE(testutil::eventually([&] { return readAll(at(ready)).ends_with("\n"); }, 60s));
    clock.advance(LoginPathLimit);
    t.join();
    return got;
  }
  std::string readPid(const std::string& rel) {
    auto s = readAll(at(rel));
    return s.substr(0, s.find('\n'));
  }
};

}  // namespace

TEST_F(HostInfo, Expand) {
  const std::string h = home();
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", h},
      {"~", h},
      {"~/", h},
      {"~/a/../b", h + "/b"},
      {"docs/a", h + "/docs/a"},
      {"./docs//a/", h + "/docs/a"},
      {"~bob/x", h + "/~bob/x"},
      {"/usr/../etc//x", "/usr/../etc//x"},
  };
  for (auto& c : cases) EXPECT_EQ(expand(c.in), c.want) << c.in;

  ::unsetenv("HOME");
  EXPECT_EQ(expand("~"), "");
  EXPECT_EQ(expand("~/a/../b"), "b");
  EXPECT_EQ(expand("docs"), "docs");
}

TEST_F(HostInfo, PrettyName) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"NAME=x\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Single Quoted'", "Single Quoted"},
      {"  PRETTY_NAME=  Plain  \r\n", "Plain"},
      {"PRETTY_NAME=first\nPRETTY_NAME=second\n", "first"},
      {"PRETTY_NAME=\"\"\n", ""},
      {"PRETTY_NAME=\n", ""},
      {"NAME=x\n", ""},
      {"# PRETTY_NAME=commented\n", ""},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(prettyName(c.text), c.want) << c.text;
  EXPECT_FALSE(osName().empty());
}

TEST_F(HostInfo, LookPath) {
  ::mkdir(at("dir").c_str(), 0755);
  ::mkdir(at("dir/claude").c_str(), 0755);  // a directory
  ::mkdir(at("plain").c_str(), 0755);
  writeFile(at("plain/claude"), "#!/bin/sh\n", 0644);  // no execute bit
  ::mkdir(at("real").c_str(), 0755);
  writeFile(at("real/claude-bin"), "#!/bin/sh\n", 0700);
  ::mkdir(at("links").c_str(), 0755);
  ::symlink(at("real/claude-bin").c_str(), at("links/claude").c_str());
  writeFile(at("tool"), "#!/bin/sh\n", 0755);

  const std::string dirs = at("dir") + ":" + at("plain") + ":" + at("links");
  EXPECT_EQ(findOnLoginPath("claude", dirs), at("links/claude"));  // found under the link's name
  EXPECT_EQ(findOnLoginPath("claude", at("dir") + ":" + at("plain")), "");
  EXPECT_EQ(findOnLoginPath("claude", "links"), at("links/claude"));  // relative: under home
  EXPECT_EQ(findOnLoginPath("tool", ":/usr/bin"), at("tool"));        // empty element: home
  EXPECT_EQ(findOnLoginPath("tool", ""), "");
  EXPECT_EQ(findOnLoginPath("sh", "/nonexistent:/bin"), "/bin/sh");
}

TEST_F(HostInfo, LoginPathTakesTheMarkerLine) {
  // A login shell whose profile talks before and after the probe's line, and
  // prints one marker with nothing after it.
  ::setenv("SHELL",
           script("fakesh", R"([ "$1" = -l ] && [ "$2" = -c ] || exit 9
echo "Welcome to the host"
echo "DUDAVE_PATH="
PATH=/opt/tools/bin:/usr/bin:/bin /bin/sh -c "$3"
echo "DUDAVE_PATH=/not/this/one"
)")
               .c_str(),
           1);
  EXPECT_EQ(probeLoginPath(), "/opt/tools/bin:/usr/bin:/bin");
}

TEST_F(HostInfo, LoginPathOfTheRealShellReadsTheProfile) {
  ::unsetenv("SHELL");
  writeFile(at(".profile"), "echo greeting from profile\nPATH=/from/profile:$PATH\n");
  std::string p = probeLoginPath();
  EXPECT_EQ(p.rfind("/from/profile:", 0), 0u) << p;
}

TEST_F(HostInfo, LoginPathFallbacks) {
  ::setenv("SHELL", script("silent", "exit 0\n").c_str(), 1);
  ::setenv("PATH", "/own/path", 1);
  EXPECT_EQ(probeLoginPath(), "/own/path");
  ::setenv("PATH", "", 1);
  EXPECT_EQ(probeLoginPath(), FallbackPath);
  ::setenv("SHELL", at("no-such-shell").c_str(), 1);
  EXPECT_EQ(probeLoginPath(), FallbackPath);
}

TEST_F(HostInfo, HangingLoginShellIsKilledWithItsGroup) {
  // A profile that starts a background job and then hangs: at the limit the
  // shell and its job are killed, and the daemon's own PATH is used.
  ::setenv("SHELL",
           script("hang", R"(PATH=/usr/bin:/bin
sleep 60 & echo $! > "$HOME/bg.pid"
exec sleep 60
)")
               .c_str(),
           1);
  ::setenv("PATH", "/own/path", 1);
  EXPECT_EQ(probePastTheLimit("bg.pid"), "/own/path");
  pid_t bg = std::stoi(readPid("bg.pid"));
  EXPECT_TRUE(waitGone(bg)) << "background job of the probe still runs";

  // Output that arrived before the limit still counts.
  ::setenv(
      "SHELL",
      script("early", "printf 'DUDAVE_PATH=/early\\n'\necho $$ > \"$HOME/said.pid\"\nexec /bin/sleep 60\n").c_str(), 1);
  EXPECT_EQ(probePastTheLimit("said.pid"), "/early");
}

TEST_F(HostInfo, CacheProbesOnceForConcurrentCallers) {
  ::setenv("SHELL",
           script("slow", R"(echo probe >> "$HOME/probes"
/bin/sleep 0.2
printf 'DUDAVE_PATH=/cached\n'
)")
               .c_str(),
           1);
  PathCache cache;
  std::vector<std::string> got(4);
  {
    std::vector<std::jthread> ts;
    for (auto& g : got) ts.emplace_back([&] { g = cache.get(); });
  }
  for (auto& g : got) EXPECT_EQ(g, "/cached");
  EXPECT_EQ(readAll(at("probes")), "probe\n");
  cache.set("/newer");
  EXPECT_EQ(cache.get(), "/newer");
}

TEST_F(HostInfo, HelloInfo) {
  ::mkdir(at("bin").c_str(), 0755);
  writeFile(at("bin/claude"), "#!/bin/sh\n", 0755);
  ::mkdir(at("bin/codex").c_str(), 0755);  // a directory is not a program
  ::setenv("SHELL", script("fakesh", "printf 'DUDAVE_PATH=%s\\n' \"$HOME/bin\"\n").c_str(), 1);

  Config cfg;
  cfg.version = "0.1.0";
  cfg.build = "0123456789abcdef";
  cfg.exe = "/usr/bin/dudave";
  cfg.lockFd = 3;
  PathCache paths;
  json::Value info = helloInfo(cfg, paths);

  std::vector<std::string> keys;
  for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"agents", "arch", "build", "capabilities", "home", "os", "os_name",
                                            "protocol", "shell", "version"}));
  EXPECT_EQ(json::encode(info["agents"]),
            json::encode(json::object({{"agy", nullptr}, {"claude", at("bin/claude")}, {"codex", nullptr}})));
  EXPECT_EQ(info["protocol"], 1);
  EXPECT_EQ(info["version"], "0.1.0");
  EXPECT_EQ(info["build"], "0123456789abcdef");
  EXPECT_EQ(json::encode(info["capabilities"]), R"(["upgrade"])");
  EXPECT_EQ(info["os"], "linux");
  EXPECT_EQ(info["arch"], Arch);
  EXPECT_EQ(info["home"], home());
  EXPECT_EQ(info["shell"], at("fakesh"));
  EXPECT_EQ(info["os_name"], osName());
  // The hello's probe is now the cached PATH: no further probe is made.
  ::setenv("SHELL", "/bin/false", 1);
  EXPECT_EQ(paths.get(), at("bin"));

  // Without a way to replace itself the daemon reports an empty list.
  cfg.lockFd = -1;
  EXPECT_EQ(json::encode(helloInfo(cfg, paths)["capabilities"]), "[]");
  cfg.lockFd = 0;
  cfg.exe = "";
  EXPECT_EQ(json::encode(helloInfo(cfg, paths)["capabilities"]), "[]");

  ::unsetenv("SHELL");
  ::unsetenv("HOME");
  info = helloInfo(cfg, paths);
  EXPECT_EQ(info["shell"], "/bin/sh");
  EXPECT_EQ(info["home"], "");
}
