// The "proc" events end to end: the built daemon in a temporary HOME, real
// shells in its panes, and our own protocol client watching what it is told.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/startup.h"
#include "support/client.h"
#include "support/fixture.h"
#include "support/testutil.h"

using namespace testutil;

namespace {

// The daemon reports every 1.5 s while a terminal shows activity, and looks
// twice more after it; waiting this long covers those passes and the next.
constexpr auto Quiet = 6s;

class ProcTest : public DaemonFixture {
 protected:
  // Opens `key` and waits for its shell's prompt; returns the channel.
  static uint32_t openReady(Client& c, const std::string& key) {
    auto r = c.call(json{{"op", "open"}, {"key", key}, {"cols", 120}, {"rows", 30}});
    EXPECT_EQ(r["ok"], true) << r.dump();
    uint32_t ch = r.value("channel", 0u);
    c.sendData(ch, "echo ready-$((6*7))\n");
    EXPECT_TRUE(c.waitData(ch, "ready-42"));
    return ch;
  }
  // The next proc event of `key` that `pred` accepts (null after 30 s).
  static json procOf(Client& c, const std::string& key, const std::function<bool(const json&)>& pred = nullptr) {
    return c.event("proc", 30s, [&](const json& m) { return m["key"] == key && (!pred || pred(m)); });
  }
  // Every proc event received so far, as the raw text of its frame.
  static std::vector<std::string> procTexts(Client& c) {
    std::vector<std::string> out;
    for (auto& f : c.frames())
      if (f.msg.is_object() && f.msg.value("ev", "") == "proc") out.push_back(f.payload);
    return out;
  }
  std::string idleText(const std::string& key) const {
    return R"({"cwd":")" + home.path() + R"(","ev":"proc","fg":null,"key":")" + key + R"(","ports":null,"t":"ev"})";
  }
  int daemonThreads() const {
    std::error_code ec;
    int n = 0;
    for (auto it = std::filesystem::directory_iterator(
             "/proc/" + std::to_string(startup::workerOf(daemon->pid())) + "/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      ++n;
    return n;
  }
};

TEST_F(ProcTest, IdleShellsAtAttachThenQuiet) {
  {
    auto first = attach();
    openReady(*first, "a");
    openReady(*first, "b");
  }
  // The shells stay, idle at their prompts, for the next client.
  auto c = attach();
  for (std::string key : {"a", "b"}) {
    auto e = procOf(*c, key);
    ASSERT_FALSE(e.is_null()) << key;
    EXPECT_EQ(e, json::parse(idleText(key)));
  }
  // A pane shown without a byte to the terminal.
  auto opened = c->call(json{{"op", "open"}, {"key", "b"}, {"cols", 120}, {"rows", 30}});
  ASSERT_EQ(opened["ok"], true) << opened.dump();
  // Nothing changes, nothing more is sent; the text is in byte order of keys.
  std::this_thread::sleep_for(Quiet);
  std::vector<std::string> texts = procTexts(*c);
  std::ranges::sort(texts);
  EXPECT_EQ(texts, (std::vector<std::string>{idleText("a"), idleText("b")}));

  // After a quiet spell the daemon sleeps until a terminal shows activity;
  // how long the report took after it is told in the log.
  auto typed = std::chrono::steady_clock::now();
  c->sendData(opened.value("channel", 0u), "cd /tmp\n");
  ASSERT_FALSE(procOf(*c, "b", [](const json& m) { return m["cwd"] == "/tmp"; }).is_null());
  std::printf("cd after a quiet spell was reported %.2f s after it was typed\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - typed).count());

  // A key whose session went is forgotten: a new session under it is
  // reported again, with exactly the text sent last time.
  EXPECT_EQ(c->call(json{{"op", "kill"}, {"key", "a"}})["ok"], true);
  openReady(*c, "other");
  // This pass copied the table after "a" had left it.
  ASSERT_FALSE(procOf(*c, "other", [&](const json& m) { return m == json::parse(idleText("other")); }).is_null());
  openReady(*c, "a");
  EXPECT_FALSE(procOf(*c, "a", [&](const json& m) { return m == json::parse(idleText("a")); }).is_null());
}

TEST_F(ProcTest, ForegroundProgramAndDirectory) {
  auto c = attach();
  uint32_t ch = openReady(*c, "p");
  ASSERT_FALSE(procOf(*c, "p", [](const json& m) { return m["fg"].is_null(); }).is_null());

  // How long each report took is told in the log: the promise is one
  // period after the typing.
  auto typed = std::chrono::steady_clock::now();
  auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - typed).count(); };
  c->sendData(ch, "cd /tmp\n");
  auto cd = procOf(*c, "p", [](const json& m) { return m["cwd"] == "/tmp"; });
  ASSERT_FALSE(cd.is_null());
  std::printf("cd was reported %.2f s after it was typed\n", since());
  EXPECT_TRUE(cd["fg"].is_null());
  EXPECT_TRUE(cd["ports"].is_null());

  typed = std::chrono::steady_clock::now();
  c->sendData(ch, "sleep 30\n");
  auto busy = procOf(*c, "p", [](const json& m) { return m["fg"].value("name", "") == "sleep"; });
  ASSERT_FALSE(busy.is_null());
  std::printf("a program in front was reported %.2f s after it was typed\n", since());
  EXPECT_GT(busy["fg"]["pid"].get<int>(), 0);
  EXPECT_EQ(busy["fg"]["args"], json::array({"30"}));
  EXPECT_EQ(busy["fg"]["cwd"], "/tmp");
  EXPECT_EQ(busy["cwd"], "/tmp");
  // The record's fields in their declared order.
  std::string text = procTexts(*c).back();
  EXPECT_NE(text.find(R"("fg":{"pid":)" + busy["fg"]["pid"].dump() + R"(,"name":"sleep","cwd":"/tmp","args":["30"]})"),
            std::string::npos)
      << text;

  c->sendData(ch, "\x03");
  auto done = procOf(*c, "p", [](const json& m) { return m["fg"].is_null(); });
  ASSERT_FALSE(done.is_null());
  EXPECT_EQ(done["cwd"], "/tmp");

  // The program was told once, however many passes saw it.
  int told = 0;
  for (auto& t : procTexts(*c)) told += t.find(R"("name":"sleep")") != std::string::npos;
  EXPECT_EQ(told, 1);
}

TEST_F(ProcTest, PortOfAGrandchild) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no python3";
  auto c = attach();
  uint32_t ch = openReady(*c, "web");
  ASSERT_FALSE(procOf(*c, "web").is_null());

  // The shell starts sh, which starts the server: a grandchild of the shell.
  c->sendData(ch, "sh -c 'python3 -m http.server --bind 127.0.0.1 0; true'\n");
  ASSERT_TRUE(c->waitData(ch, ") ...", 60s)) << c->data(ch);
  std::smatch m;
  std::string out = c->data(ch);
  ASSERT_TRUE(std::regex_search(out, m, std::regex("port ([0-9]+) \\(http"))) << out;
  int port = std::stoi(m[1]);

  auto up = procOf(*c, "web", [](const json& e) { return !e["ports"].is_null(); });
  ASSERT_FALSE(up.is_null());
  EXPECT_EQ(up["ports"], json::parse(R"([{"port":)" + std::to_string(port) + R"(,"process":"http.server"}])"));
  EXPECT_EQ(up["fg"]["name"], "sh");

  c->sendData(ch, "\x03");
  auto down = procOf(*c, "web", [](const json& e) { return e["ports"].is_null() && e["fg"].is_null(); });
  ASSERT_FALSE(down.is_null());
}

// Nothing is typed or printed once the server runs: the port is found by the
// slow look at quiet sessions. How long that took is told in the log.
TEST_F(ProcTest, PortOfAProgramThatPrintsNothing) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no python3";
  auto c = attach();
  uint32_t ch = openReady(*c, "quiet");
  ASSERT_FALSE(procOf(*c, "quiet").is_null());

  // Past the passes that follow the typing; the port's number is written
  // once it listens.
  const std::string portFile = home.path() + "/port";
  c->sendData(ch,
              "(sleep 8; exec python3 -c 'import os, socket, time; s = socket.socket(); "
              "s.bind((\"127.0.0.1\", 0)); s.listen(); open(\"" +
                  portFile +
                  ".new\", \"w\").write(str(s.getsockname()[1])); "
                  "os.rename(\"" +
                  portFile + ".new\", \"" + portFile + "\"); time.sleep(120)') </dev/null >/dev/null 2>&1 &\n");
  auto up = c->event("proc", 60s, [](const json& m) { return m["key"] == "quiet" && !m["ports"].is_null(); });
  ASSERT_FALSE(up.is_null());
  auto seen = std::filesystem::file_time_type::clock::now();
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(portFile); }));
  std::string port;
  std::ifstream(portFile) >> port;
  ASSERT_EQ(up["ports"].size(), 1u) << up.dump();
  EXPECT_EQ(up["ports"][0]["port"].dump(), port);
  EXPECT_TRUE(up["fg"].is_null());
  auto late = std::chrono::duration<double>(seen - std::filesystem::last_write_time(portFile)).count();
  std::printf("a port opened without output was reported after %.1f s\n", late);
}

TEST_F(ProcTest, ReplacedClientsLoopEnds) {
  auto a = attach();
  openReady(*a, "r");
  ASSERT_FALSE(procOf(*a, "r").is_null());
  int threads = daemonThreads();

  auto b = attach();
  ASSERT_FALSE(a->event("replaced").is_null());
  ASSERT_TRUE(a->waitClosed());
  // The new client starts from nothing: the unchanged session is told again.
  EXPECT_FALSE(procOf(*b, "r").is_null());

  // The old link and its watcher end: the daemon is back to the threads it
  // had with one client. A watcher that missed its stop would hold the old
  // link's thread as well, for good.
  eventually([&] { return daemonThreads() <= threads; });
  EXPECT_EQ(daemonThreads(), threads);
}

}  // namespace
