// URL opening end to end: `dudave open`, the daemon's "open" role, and the
// browser shim with the session environment that points to it.
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "e2e/startup.h"
#include "os/unixsock.h"
#include "support/fixture.h"

using namespace testutil;

namespace {

const std::string Usage = "dudave: usage: dudave open <url>\n";

std::string yourself(const std::string& error, const std::string& url) {
  return "dudave: " + error + " \xE2\x80\x94 open it yourself: " + url + "\n";
}

RunResult openURL(const std::string& home, std::vector<std::string> args) {
  args.insert(args.begin(), {dudaveBin(), "open"});
  return runProgram(args, testEnv(home));
}

// The environment a session's shell started with, once it has started.
std::map<std::string, std::string> environOf(int pid) {
  std::map<std::string, std::string> env;
  std::string all;
  // Read too early, the file is that of the daemon's child before its exec.
  startup::eventually([&] {
    all = startup::slurp("/proc/" + std::to_string(pid) + "/environ");
    return all.find("KELMO_PANE=") != std::string::npos;
  });
  for (size_t b = 0, e; b < all.size(); b = e + 1) {
    e = all.find('\0', b);
    if (e == std::string::npos) e = all.size();
    std::string kv = all.substr(b, e - b);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return env;
}

std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? buf : p;
}

std::string shimFor(const std::string& exeQuoted) {
  return "#!/bin/sh\n"
         "# Kelmo \xE2\x80\x94 \xEC\x9D\xB4 \xEC\x85\xB8\xEC\x97\x90\xEC\x84\x9C \xEC\x97\xB0 URL \xEC\x9D\x84 Kelmo "
         "\xEA\xB0\x80 \xEC\xBC\x9C\xEC\xA7\x84 \xEB\xA7\xA5\xEC\x9D\x98 "
         "\xEB\xB8\x8C\xEB\x9D\xBC\xEC\x9A\xB0\xEC\xA0\x80\xEB\xA1\x9C "
         "\xEB\x84\x98\xEA\xB9\x81\xEB\x8B\x88\xEB\x8B\xA4.\n"
         "exec '" +
         exeQuoted + "' open \"$@\"\n";
}

TEST(Open, ArgumentsAndNoDaemon) {
  TempDir home;
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"a", "b"}}) {
    auto r = openURL(home.path(), args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, Usage);
    EXPECT_EQ(r.out, "");
  }
  // No daemon, and none is started.
  auto r = openURL(home.path(), {"https://example.com/"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, yourself("Kelmo is not connected", "https://example.com/"));
  EXPECT_FALSE(startup::exists(startup::dir(home.path())));
}

TEST(Open, TheErrorLineShowsNoControlBytes) {
  TempDir home;
  struct Case {
    std::string url, shown;
  };
  for (const Case& c : std::vector<Case>{
           {"https://e.x/\x1b]0;owned\x07\x1b[2J", "https://e.x/%1B]0;owned%07%1B[2J"},
           {"https://e.x/a\r\nb\tc\x7f", "https://e.x/a%0D%0Ab%09c%7F"},
           // C1 controls as characters (CSI is U+009B), and bytes that are no UTF-8.
           {"https://e.x/\xc2\x9b"
            "31m\xc2\x85",
            "https://e.x/%C2%9B31m%C2%85"},
           {"https://e.x/\x9b\xff\xc3", "https://e.x/%9B%FF%C3"},
           // Characters, and what is already encoded, pass as they are.
           {"https://e.x/\xed\x95\x9c\xc2\xa0%1B?\xc3\xa9=1", "https://e.x/\xed\x95\x9c\xc2\xa0%1B?\xc3\xa9=1"},
       }) {
    auto r = openURL(home.path(), {c.url});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, yourself("Kelmo is not connected", c.shown));
  }
}

class OpenTest : public DaemonFixture {};

TEST_F(OpenTest, AURLGivenUpOnIsNotOpenedLater) {
  auto c = attach();
  const std::string late = "https://e.x/late";
  {
    startup::Stopped stopped(startup::workerOf(daemon->pid()));
    auto r = openURL(home.path(), {late});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, yourself("i/o timeout", late));
  }
  // The daemon goes on and reads the hello the command gave up on.
  auto r = openURL(home.path(), {"https://e.x/now"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(c->event("open")["url"], "https://e.x/now");
  EXPECT_TRUE(c->event("open", 500ms).is_null());

  // A program that stops writing after its hello still waits for the answer.
  Client half(daemon->sockPath());
  half.sendJSON(
      json{{"t", "req"}, {"id", 1}, {"op", "hello"}, {"protocol", 1}, {"role", "open"}, {"url", "https://e.x/half"}});
  half.closeWrite();
  EXPECT_EQ(half.reply(1)["ok"], true);
  EXPECT_EQ(c->event("open")["url"], "https://e.x/half");
}

TEST_F(OpenTest, HandedToTheClientOrRefused) {
  const std::string url =
      "https://example.com/?q=it's \"x\" $(touch " + home.path() + "/pwned) `touch " + home.path() + "/pwned2` & <b>";
  auto r = openURL(home.path(), {url});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, yourself("Kelmo is not connected", url));

  auto c = attach();
  r = openURL(home.path(), {url});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(c->event("open"), (json{{"ev", "open"}, {"t", "ev"}, {"url", url}}));

  const std::string longest = "https://e.x/" + std::string(8192 - 12, 'a');
  ASSERT_EQ(longest.size(), 8192u);
  EXPECT_EQ(openURL(home.path(), {longest}).status, 0);
  EXPECT_EQ(c->event("open")["url"], longest);
  r = openURL(home.path(), {longest + "a"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, yourself("url", longest + "a"));

  // Another program's empty URL.
  Client other(daemon->sockPath());
  auto rep = other.call(json{{"op", "hello"}, {"protocol", 1}, {"role", "open"}, {"url", ""}});
  EXPECT_EQ(rep["error"], "url");
  EXPECT_TRUE(other.waitClosed());

  EXPECT_FALSE(startup::exists(home.path() + "/pwned"));
  EXPECT_FALSE(startup::exists(home.path() + "/pwned2"));
  EXPECT_TRUE(c->event("open", 200ms).is_null());
}

TEST_F(OpenTest, SessionEnvironmentAndShim) {
  const std::string shim = home.path() + "/.kelmo/bin/xdg-open";
  const std::string bin = home.path() + "/.kelmo/bin";
  auto c = attach();
  auto open = [&](const std::string& key, json env) {
    auto r = c->call(json{{"op", "open"}, {"key", key}, {"since", 0}, {"cols", 80}, {"rows", 24}, {"env", env}});
    EXPECT_EQ(r["ok"], true) << r.dump();
    return environOf(r["pid"].get<int>());
  };
  auto e = open("a", json{{"BROWSER", "firefox"}, {"FOO", "bar"}});
  EXPECT_EQ(e["BROWSER"], shim);
  EXPECT_EQ(e["PATH"], bin + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  EXPECT_EQ(e["FOO"], "bar");
  EXPECT_EQ(open("b", json{{"PATH", "/opt/x"}})["PATH"], bin + ":/opt/x");

  EXPECT_EQ(startup::slurp(shim), shimFor(realPath(dudaveBin())));
  EXPECT_EQ(startup::mode(shim) & 0111, 0111u);

  // Right content: left alone. Other content: replaced whole.
  struct timespec old[2] = {{946684800, 0}, {946684800, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, shim.c_str(), old, 0), 0);
  open("c", json::object());
  struct stat st;
  ASSERT_EQ(::stat(shim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 946684800);
  {
    std::ofstream f(shim, std::ios::trunc);
    f << "#!/bin/sh\nexec firefox \"$@\"\n";
  }
  open("d", json::object());
  EXPECT_EQ(startup::slurp(shim), shimFor(realPath(dudaveBin())));
  EXPECT_FALSE(startup::exists(shim + ".tmp"));
}

TEST(OpenShim, QuotedExecutablePathAndEmptyDaemonPath) {
  TempDir home;
  // An executable under a directory named with a single quote.
  const std::string dir = home.path() + "/it's here";
  std::filesystem::create_directories(dir);
  const std::string exe = dir + "/dudave";
  std::filesystem::copy_file(dudaveBin(), exe);
  ::chmod(exe.c_str(), 0755);
  DaemonProc d(home.path(), {"PATH="}, exe);
  ASSERT_TRUE(d.ready());
  Client c(d.sockPath());
  ASSERT_EQ(c.hello()["ok"], true);
  auto r = c.call(json{{"op", "open"}, {"key", "k"}, {"since", 0}, {"cols", 80}, {"rows", 24}});
  ASSERT_EQ(r["ok"], true) << r.dump();

  const std::string shim = home.path() + "/.kelmo/bin/xdg-open";
  EXPECT_EQ(startup::slurp(shim), shimFor(home.path() + "/it'\\''s here/dudave"));
  // A daemon without PATH: the shim's directory alone, no empty entry that
  // would mean the working directory.
  EXPECT_EQ(environOf(r["pid"].get<int>())["PATH"], home.path() + "/.kelmo/bin");

  // The shim runs through /bin/sh with the URL untouched by any shell.
  const std::string url = "https://x.example/it's $(touch " + home.path() + "/pwned) `id` a b";
  auto run = runProgram({"/bin/sh", shim, url}, testEnv(home.path()));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(c.event("open")["url"], url);
  EXPECT_FALSE(startup::exists(home.path() + "/pwned"));
}

}  // namespace

namespace {

TEST(SilentDaemon, OpenAndMcpGiveUpAfterTheirDeadline) {
  // Something listens on the socket but never answers a hello.
  TempDir home;
  std::filesystem::create_directories(startup::dir(home.path()));
  auto listener = dudave::os::listenUnix(startup::sockFile(home.path()));
  ASSERT_TRUE(listener);
  const std::string url = "https://example.com/x";
  auto r = openURL(home.path(), {url});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, yourself("i/o timeout", url));
  auto m = runProgram({dudaveBin(), "mcp"}, testEnv(home.path()));
  EXPECT_EQ(m.status, 1);
  EXPECT_EQ(m.err, "dudave: i/o timeout\n");
}

}  // namespace
