// The "proc" events end to end: the built daemon in a temporary HOME, real
// shells in its panes, and our own protocol client watching what it is told.
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support/client.h"
#include "support/fixture.h"
#include "support/testutil.h"

using namespace testutil;

namespace {

// The daemon reports every 1.5 s; waiting this long covers two passes.
constexpr auto TwoPasses = 3500ms;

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
  // The next proc event of `key` that `pred` accepts (null after 10 s).
  static json procOf(Client& c, const std::string& key, const std::function<bool(const json&)>& pred = nullptr) {
    return c.event("proc", 10s, [&](const json& m) { return m["key"] == key && (!pred || pred(m)); });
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
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(daemon->pid()) + "/task", ec);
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
  // Nothing changes, nothing more is sent; the text is in byte order of keys.
  std::this_thread::sleep_for(TwoPasses);
  std::vector<std::string> texts = procTexts(*c);
  std::ranges::sort(texts);
  EXPECT_EQ(texts, (std::vector<std::string>{idleText("a"), idleText("b")}));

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

  c->sendData(ch, "cd /tmp\n");
  auto cd = procOf(*c, "p", [](const json& m) { return m["cwd"] == "/tmp"; });
  ASSERT_FALSE(cd.is_null());
  EXPECT_TRUE(cd["fg"].is_null());
  EXPECT_TRUE(cd["ports"].is_null());

  c->sendData(ch, "sleep 30\n");
  auto busy = procOf(*c, "p", [](const json& m) { return m["fg"].value("name", "") == "sleep"; });
  ASSERT_FALSE(busy.is_null());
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
  ASSERT_TRUE(c->waitData(ch, ") ...", 20s)) << c->data(ch);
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
  for (int i = 0; i < 200 && daemonThreads() > threads; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(daemonThreads(), threads);
}

}  // namespace
