// Hook lines end to end: the built daemon follows the hook files of its
// temporary HOME and sends them to the application as "hook" events, which
// resume where the application stopped across disconnects and restarts.
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "support/fixture.h"

using namespace testutil;

namespace {

void append(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::app) << data;
}

class HookFeed : public DaemonFixture {
 protected:
  std::string claude() const { return home.path() + "/.kelmo/agent-sessions.jsonl"; }
  std::string codex() const { return home.path() + "/.kelmo/codex-events.jsonl"; }

  // Subscribes and returns the reply.
  static json subscribe(Client& c, json offsets = nullptr, json gens = nullptr) {
    json req = {{"op", "hooks.subscribe"}};
    if (!offsets.is_null()) req["offsets"] = offsets;
    if (!gens.is_null()) req["gens"] = gens;
    return c.call(req);
  }
  static json hookLine(Client& c, const std::string& line) {
    // A bound on a hang: a sanitizer build on a loaded machine takes its time
    // over megabytes of lines.
    return c.event("hook", 60s, [&](const json& e) { return e.value("line", "") == line; });
  }
};

// The hook events among the frames, from the frame at index `from` on.
std::vector<json> hookEvents(Client& c, size_t from = 0) {
  std::vector<json> out;
  auto fs = c.frames();
  for (size_t i = from; i < fs.size(); ++i)
    if (fs[i].msg.is_object() && fs[i].msg.value("ev", "") == "hook") out.push_back(fs[i].msg);
  return out;
}

}  // namespace

TEST_F(HookFeed, NewLinesArriveAsEvents) {
  append(claude(), "before\n");
  auto c = attach();
  auto r = subscribe(*c);
  EXPECT_EQ(r.dump(), "{\"id\":" + std::to_string(r.value("id", 0)) + ",\"ok\":true,\"t\":\"res\"}");

  append(claude(), "after\n");
  auto e = hookLine(*c, "after");
  ASSERT_TRUE(e.is_object());
  EXPECT_EQ(e["source"], "claude");
  EXPECT_EQ(e["offset"], 13);
  EXPECT_GT(e["gen"].get<uint64_t>(), 0u);
  EXPECT_FALSE(e.contains("replay"));

  // What the JSON layer does with any text: invalid bytes become U+FFFD, a
  // NUL is escaped, and the line still arrives.
  append(codex(), std::string("a\xff<\0b\n", 6));
  auto odd = c->event("hook", 20s, [](const json& e) { return e.value("source", "") == "codex"; });
  EXPECT_EQ(odd.value("line", ""), std::string("a\xEF\xBF\xBD<\0b", 7));

  for (const auto& h : hookEvents(*c)) EXPECT_NE(h["line"], "before");
}

// A line whose event would pass the 4 MiB frame limit is passed over: sent,
// it would cut the application off at the same offset again and again.
TEST_F(HookFeed, LinesTooLongForAFrameArePassedOver) {
  auto c = attach();
  subscribe(*c);
  int64_t end = 0;
  const std::string cases[] = {
      std::string(4 * 1024 * 1024 - 40, 'a'),  // within one read, too long as an event
      std::string(5 * 1024 * 1024, 'b'),       // longer than one read
      std::string(1024 * 1024, '\0'),          // short, but six times longer escaped
  };
  int n = 0;
  for (const auto& big : cases) {
    const std::string next = "next " + std::to_string(n++);
    append(claude(), big + "\n" + next + "\n");
    end += static_cast<int64_t>(big.size() + 1 + next.size() + 1);
    auto e = hookLine(*c, next);
    ASSERT_TRUE(e.is_object()) << next;
    EXPECT_EQ(e["offset"], end);
  }
  EXPECT_FALSE(c->closed());
  EXPECT_EQ(hookEvents(*c).size(), 3u);
}

TEST_F(HookFeed, ResumesAcrossDisconnectAndRestart) {
  auto c = attach();
  subscribe(*c);
  append(claude(), "one\n");
  auto last = hookLine(*c, "one");
  ASSERT_TRUE(last.is_object());
  const uint64_t gen = last["gen"];
  c.reset();

  // Missed while away: replayed, then new lines without the flag; nothing twice.
  append(claude(), "two\nthree\n");
  auto resume = [&](Client& c) { subscribe(c, {{"claude", last["offset"]}}, {{"claude", last["gen"]}}); };
  c = attach();
  resume(*c);
  auto two = hookLine(*c, "two");
  auto three = hookLine(*c, "three");
  EXPECT_EQ(two.value("replay", false), true);
  EXPECT_EQ(three.value("replay", false), true);
  append(claude(), "four\n");
  last = hookLine(*c, "four");
  EXPECT_FALSE(last.contains("replay"));
  EXPECT_EQ(last["gen"], gen);
  EXPECT_EQ(hookEvents(*c).size(), 3u);
  c.reset();

  // A new daemon keeps the generations.
  append(claude(), "five\n");
  daemon.reset();
  daemon = std::make_unique<DaemonProc>(home.path());
  ASSERT_TRUE(daemon->ready());
  c = attach();
  resume(*c);
  auto five = hookLine(*c, "five");
  EXPECT_EQ(five["gen"], gen);
  EXPECT_EQ(five.value("replay", false), true);
  EXPECT_EQ(five["offset"], 24);
  append(claude(), "six\n");
  EXPECT_TRUE(hookLine(*c, "six").is_object());
  EXPECT_EQ(hookEvents(*c).size(), 2u);
}

// The second subscription's reply comes after every event of the first.
TEST_F(HookFeed, SubscriptionsInARowDoNotInterleave) {
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "{\"n\":" + std::to_string(i) + "}\n";
  append(claude(), many);
  auto c = attach();
  // Sent back to back: the first replays the whole file, the second starts at its end.
  c->request({{"op", "hooks.subscribe"}, {"offsets", {{"claude", 0}}}});
  int64_t second = c->request({{"op", "hooks.subscribe"}});
  ASSERT_TRUE(c->reply(second, 60s).is_object());
  append(claude(), "marker\n");
  ASSERT_TRUE(hookLine(*c, "marker").is_object());

  auto fs = c->frames();
  size_t at = 0;
  while (at < fs.size() && !(fs[at].msg.is_object() && fs[at].msg.value("t", "") == "res" &&
                             fs[at].msg.value("id", int64_t(0)) == second))
    ++at;
  ASSERT_LT(at, fs.size());
  auto after = hookEvents(*c, at);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["line"], "marker");
}

// A client that was replaced ends up without a feed, whichever way its
// request and its replacement cross; the client that replaced it keeps its
// own (a request of the old one read after the replacement ends nothing).
TEST_F(HookFeed, ReplacedClientGetsNoEvents) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto b = attach();
    subscribe(*b);
    auto a = attach();  // replaces b
    ASSERT_TRUE(b->event("replaced").is_object());
    auto c = std::make_unique<Client>(daemon->sockPath());
    c->sendJSON({{"t", "req"}, {"id", 1}, {"op", "hello"}, {"protocol", 1}, {"role", "client"}});
    a->request({{"op", "hooks.subscribe"}});  // crosses c's hello
    ASSERT_TRUE(c->reply(1, 20s).is_object());
    subscribe(*c);
    a->waitClosed(20s);

    const std::string line = "round " + std::to_string(round);
    append(claude(), line + "\n");
    EXPECT_TRUE(hookLine(*c, line).is_object());
    for (auto* old : {a.get(), b.get()})
      for (const auto& e : hookEvents(*old)) EXPECT_NE(e["line"], line);
  }
}
