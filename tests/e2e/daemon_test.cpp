// The daemon end to end: the built binary in a temporary HOME, spoken to over
// its socket by our own protocol client.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/startup.h"
#include "support/client.h"
#include "support/fixture.h"
#include "support/testutil.h"

using namespace testutil;

namespace {

class DaemonTest : public DaemonFixture {
 protected:
  // Opens `key` and returns the reply.
  static json open(Client& c, const std::string& key, int64_t since = 0, int cols = 80, int rows = 24) {
    return c.call(json{{"op", "open"}, {"key", key}, {"since", since}, {"cols", cols}, {"rows", rows}});
  }
};

TEST_F(DaemonTest, HandshakeRejections) {
  struct Case {
    const char* name;
    std::string first;
    std::string error;  // "" = closed without a reply
  };
  auto hello = [](json extra) {
    json h{{"t", "req"}, {"id", 1}, {"op", "hello"}, {"protocol", 1}, {"role", "client"}};
    for (auto& [k, v] : extra.items()) h[k] = v;
    return dudave::wire::json(h);
  };
  std::vector<Case> cases = {
      {"protocol 2 is tested before the role", hello({{"protocol", 2}, {"role", "nope"}}), "protocol"},
      {"missing protocol", hello({{"protocol", nullptr}}), "protocol"},
      {"role is case-sensitive", hello({{"role", "Client"}}), "role"},
      {"data frame first", dudave::wire::data(1, "x"), ""},
      {"not a hello", hello({{"op", "sessions"}}), ""},
      {"garbage", std::string("\x00\x00\x00\x03Jxx", 7), ""},
      {"empty frame", std::string(4, '\0'), ""},
      {"oversized frame", std::string("\x7f\x00\x00\x00J", 5), ""},
  };
  for (auto& c : cases) {
    Client cl(daemon->sockPath());
    ASSERT_TRUE(cl.ok());
    cl.sendRaw(c.first);
    ASSERT_TRUE(cl.waitClosed()) << c.name;
    auto frames = cl.frames();
    if (c.error.empty()) {
      EXPECT_TRUE(frames.empty()) << c.name;
    } else {
      ASSERT_EQ(frames.size(), 1u) << c.name;
      EXPECT_EQ(frames[0].msg, (json{{"error", c.error}, {"id", 1}, {"ok", false}, {"t", "res"}})) << c.name;
    }
  }
  // None of that disturbed the daemon.
  auto c = attach();
  EXPECT_EQ(c->call(json{{"op", "sessions"}})["sessions"], json::array());
}

TEST_F(DaemonTest, HelloAndFirstRequestInOneWrite) {
  Client c(daemon->sockPath());
  ASSERT_TRUE(c.ok());
  c.sendRaw(dudave::wire::json(json{{"t", "req"}, {"id", 1}, {"op", "hello"}, {"protocol", 1}, {"role", "client"}}) +
            dudave::wire::json(json{{"t", "req"}, {"id", 2}, {"op", "nosuch"}}));
  auto h = c.reply(1, 15s);
  EXPECT_EQ(h["ok"], true);
  EXPECT_EQ(h["protocol"], 1);
  EXPECT_EQ(h["version"], "0.1.0");
  EXPECT_EQ(c.reply(2), (json{{"error", "unknown op: nosuch"}, {"id", 2}, {"ok", false}, {"t", "res"}}));
  // The hello reply is the first frame.
  EXPECT_EQ(c.frames().at(0).msg["id"], 1);
}

// A full-size hello padded with unknown keys is answered like any other: the
// reader walks the frame once instead of searching its members at every key.
TEST_F(DaemonTest, HelloOfAFullFrameOfUnknownKeys) {
  std::string body = "{";
  for (size_t i = 0; body.size() < dudave::wire::MaxFrame - 128; ++i) body += "\"k" + std::to_string(i) + "\":0,";
  body += R"("t":"req","id":1,"op":"hello","protocol":1,"role":"client"})";
  ASSERT_LE(body.size() + 1, dudave::wire::MaxFrame);
  Client c(daemon->sockPath());
  ASSERT_TRUE(c.ok());
  c.sendRaw(dudave::wire::frame('J', {body}));
  EXPECT_EQ(c.reply(1, 60s)["ok"], true);
}

TEST_F(DaemonTest, RequestsThatAreIgnoredOrUnknown) {
  auto c = attach();
  c->sendJSON(json{{"t", "res"}, {"id", 50}, {"op", "sessions"}});
  c->sendJSON(json{{"t", "ev"}, {"id", 51}, {"op", "sessions"}});
  c->sendRaw(std::string("\x00\x00\x00\x03J{x", 7));
  c->sendJSON(json{{"t", "req"}, {"id", 52}, {"op", "resize"}, {"channel", 1}, {"cols", 80}, {"rows", 24.5}});
  c->sendRaw(
      std::string("\x00\x00\x00\x02"
                  "D\x01",
                  6));  // short data frame
  c->sendData(99, "dropped");
  c->sendJSON(json{{"t", "req"}, {"op", ""}});
  EXPECT_EQ(c->reply(0), (json{{"error", "unknown op: "}, {"id", 0}, {"ok", false}, {"t", "res"}}));
  EXPECT_EQ(c->call(json{{"op", "Sessions"}})["error"], "unknown op: Sessions");
  EXPECT_FALSE(c->closed());
  // A request whose own arguments do not decode is skipped like any frame
  // that cannot be read.
  for (auto& f : c->frames()) {
    EXPECT_NE(f.msg.value("id", 0), 50);
    EXPECT_NE(f.msg.value("id", 0), 52);
  }
}

TEST_F(DaemonTest, OpenTypeAndEcho) {
  auto c = attach();
  auto r = open(*c, "main", 0, 0, 0);
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["channel"], 1);
  EXPECT_EQ(r["created"], true);
  EXPECT_EQ(r["replay_from"], 0);
  EXPECT_EQ(r["reset"], false);
  EXPECT_EQ(r["cols"], 80);
  EXPECT_EQ(r["rows"], 24);
  EXPECT_GT(r["pid"].get<int>(), 0);
  c->sendData(1, "echo hi-$((40+2))\n");
  EXPECT_TRUE(c->waitData(1, "hi-42"));

  // Reopening on the same link: a new channel, the old one is gone.
  auto r2 = open(*c, "main", 0, 100, 30);
  EXPECT_EQ(r2["channel"], 2);
  EXPECT_EQ(r2["created"], false);
  c->sendData(1, "echo never-$((1+1))\n");  // channel 1 no longer exists
  // Markers expanded by the shell, so that typed-ahead echo never matches.
  c->sendData(2, "stty size; echo mark-$((2+3))\n");
  EXPECT_TRUE(c->waitData(2, "30 100\r\nmark-5"));
  EXPECT_EQ(c->data(2).find("never-2"), std::string::npos);
  EXPECT_EQ(c->call(json{{"op", "close"}, {"channel", 1}})["ok"], true);
  EXPECT_EQ(c->call(json{{"op", "resize"}, {"channel", 2}, {"cols", 0}, {"rows", 50}})["ok"], true);
  c->sendData(2, "stty size; echo mark-$((5+5))\n");
  EXPECT_TRUE(c->waitData(2, "30 100\r\nmark-10"));
}

TEST_F(DaemonTest, ReconnectReplaysExactlyWhatWasMissed) {
  int64_t pos = 0;
  std::string seen;
  {
    auto c = attach();
    auto r = open(*c, "p");
    ASSERT_EQ(r["ok"], true);
    // The second half waits for a file that appears only once this link is
    // gone, so that what this link saw can never hold the end, however fast
    // the shell is next to this test. The end marker is expanded by the
    // shell, so that the echo of this line never matches it.
    c->sendData(1, "i=0; while [ $i -lt 3000 ]; do i=$((i+1)); echo line-$i; [ $i = 1500 ] && until [ -e " +
                       home.path() + "/go ]; do sleep 0.02; done; done; echo DONE-$((6*7))\n");
    ASSERT_TRUE(c->waitData(1, "line-20\r\n"));
    seen = c->data(1);
    // What the channel got starts where its replay did: the shell's prompt
    // may be in the replay when the shell was quicker than the open.
    pos = r["replay_from"].get<int64_t>();
    // Disconnect, the output flowing or waiting at its halfway mark.
  }
  // The data we kept may be cut anywhere; only what we counted is "seen".
  pos += static_cast<int64_t>(seen.size());
  ASSERT_EQ(seen.find("line-1501\r\n"), std::string::npos);
  std::ofstream(home.path() + "/go").put('\n');
  auto c = attach();
  auto r = open(*c, "p", pos);
  ASSERT_EQ(r["reset"], false) << r.dump();
  EXPECT_EQ(r["replay_from"], pos);
  ASSERT_TRUE(c->waitData(r["channel"].get<uint32_t>(), "DONE-42\r\n", 30s));
  std::string all = seen + c->data(r["channel"].get<uint32_t>());

  // A fresh full replay is the same stream.
  auto full = attach();
  auto fr = open(*full, "p", 0);
  uint32_t ch = fr["channel"].get<uint32_t>();
  ASSERT_TRUE(full->waitData(ch, "DONE-42\r\n"));
  std::string whole = full->data(ch);
  ASSERT_GE(whole.size(), all.size());
  EXPECT_EQ(whole.substr(0, all.size()), all);
  for (int i : {1, 20, 21, 1500, 3000})
    EXPECT_NE(all.find("line-" + std::to_string(i) + "\r\n"), std::string::npos) << i;
  // No line twice.
  EXPECT_EQ(all.find("line-21\r\n", all.find("line-21\r\n") + 1), std::string::npos);
}

// Opening the pane again on the same connection while its output flows: the
// old channel's live frames (which the session's reader may be writing to
// the socket itself) and the new channel's reply and replay must still meet
// without a gap or an overlap. Each channel's bytes end exactly where the
// next one's replay ends, and all of them are the pane's stream.
TEST_F(DaemonTest, ReopenWhileOutputFlows) {
  auto c = attach();
  auto r = open(*c, "f");
  ASSERT_EQ(r["ok"], true);
  c->sendData(1, "i=0; while [ $i -lt 20000 ]; do i=$((i+1)); echo flow-$i; done; echo DONE\n");
  ASSERT_TRUE(c->waitData(1, "flow-10\r\n"));
  std::vector<json> replies = {r};
  for (int k = 0; k < 20; ++k) {
    const json& prev = replies.back();
    uint32_t ch = prev["channel"].get<uint32_t>();
    int64_t since = prev["replay_from"].get<int64_t>() + static_cast<int64_t>(c->data(ch).size());
    auto next = open(*c, "f", since);
    ASSERT_EQ(next["ok"], true);
    ASSERT_EQ(next["reset"], false) << next.dump();
    replies.push_back(next);
  }
  // The shell may finish while the panes are still being reopened (a slow
  // build, a loaded machine): its end then arrives on whichever channel was
  // current.
  ASSERT_TRUE(startup::eventually(
      [&] {
        for (auto& r : replies)
          if (c->data(r["channel"].get<uint32_t>()).find("DONE\r\n") != std::string::npos) return true;
        return false;
      },
      60s));

  auto full = attach();
  auto fr = open(*full, "f", 0);
  ASSERT_EQ(fr["reset"], false);
  ASSERT_TRUE(full->waitData(fr["channel"].get<uint32_t>(), "DONE\r\n", 30s));
  std::string whole = full->data(fr["channel"].get<uint32_t>());
  for (size_t k = 0; k < replies.size(); ++k) {
    uint32_t ch = replies[k]["channel"].get<uint32_t>();
    int64_t from = replies[k]["replay_from"].get<int64_t>();
    std::string got = c->data(ch);
    ASSERT_LE(static_cast<size_t>(from) + got.size(), whole.size()) << k;
    EXPECT_EQ(got, whole.substr(static_cast<size_t>(from), got.size())) << "channel " << ch;
    if (k + 1 < replies.size()) {
      EXPECT_EQ(from + static_cast<int64_t>(got.size()), replies[k + 1]["replay_to"].get<int64_t>())
          << "channel " << ch;
    }
  }
}

TEST_F(DaemonTest, ReplayBeyondEndAndAfterWrap) {
  auto c = attach();
  auto r = open(*c, "w");
  ASSERT_EQ(r["ok"], true);
  // About 5 MiB of 100-byte lines, more than the ring holds.
  // The prompt that follows the marker is the shell's last output: the
  // opens below measure the ring once it is there.
  c->sendData(1, "PS1=@; head -c 5200000 /dev/zero | tr '\\0' x | fold -w 99; echo END-$((6*7))\n");
  ASSERT_TRUE(c->waitData(1, "END-42\r\n@", 60s));

  auto c2 = attach();
  auto beyond = open(*c2, "w", int64_t(1) << 40);
  EXPECT_EQ(beyond["reset"], true);
  int64_t from = beyond["replay_from"].get<int64_t>();
  int64_t to = beyond["replay_to"].get<int64_t>();
  EXPECT_GT(from, 0);
  EXPECT_LE(to - from, 4 * 1024 * 1024);
  uint32_t ch = beyond["channel"].get<uint32_t>();
  ASSERT_TRUE(c2->waitDataSize(ch, static_cast<size_t>(to - from)));
  std::string d = c2->data(ch);
  // Trimmed to a line start: the replay starts a line of x.
  EXPECT_EQ(d.substr(0, 10), std::string(10, 'x'));

  // Replay in pieces of at most 1 MiB after the reply.
  size_t dataFrames = 0;
  for (auto& f : c2->frames()) {
    if (f.type != 'D') continue;
    ++dataFrames;
    EXPECT_LE(f.payload.size() - 4, size_t(1) << 20);
  }
  EXPECT_GE(dataFrames, 4u);

  auto c3 = attach();
  auto since1 = open(*c3, "w", 1);
  EXPECT_EQ(since1["reset"], true);
  EXPECT_EQ(since1["replay_from"], from);
}

TEST_F(DaemonTest, ReplayOfThreeMiBComesAsMiBFrames) {
  auto c = attach();
  ASSERT_EQ(open(*c, "m")["ok"], true);
  // As above, the replay is measured once the prompt after the marker is in.
  c->sendData(1, "PS1=@; stty -echo; clear; head -c 3200000 /dev/zero | tr '\\0' y; echo; echo MARK-$((2*2))\n");
  ASSERT_TRUE(c->waitData(1, "MARK-4\r\n@", 60s));
  auto c2 = attach();
  auto r = open(*c2, "m");
  int64_t n = r["replay_to"].get<int64_t>() - r["replay_from"].get<int64_t>();
  ASSERT_GT(n, 3 * 1024 * 1024 - 100000);
  ASSERT_TRUE(c2->waitDataSize(r["channel"].get<uint32_t>(), static_cast<size_t>(n)));
  std::vector<size_t> sizes;
  for (auto& f : c2->frames())
    if (f.type == 'D') sizes.push_back(f.payload.size() - 4);
  ASSERT_GE(sizes.size(), 3u);
  EXPECT_EQ(sizes[0], size_t(1) << 20);
  EXPECT_EQ(sizes[1], size_t(1) << 20);
  EXPECT_EQ(sizes[2], size_t(1) << 20);
}

TEST_F(DaemonTest, ExitKillAndListing) {
  auto c = attach();
  ASSERT_EQ(open(*c, "ex")["ok"], true);
  ASSERT_EQ(open(*c, "kl")["ok"], true);
  ASSERT_EQ(open(*c, "live")["ok"], true);
  c->sendData(1, "exit 3\n");
  auto e = c->event("exit");
  EXPECT_EQ(e, (json{{"code", 3}, {"ev", "exit"}, {"key", "ex"}, {"t", "ev"}}));

  EXPECT_EQ(c->call(json{{"op", "kill"}, {"key", "kl"}})["ok"], true);
  EXPECT_EQ(c->call(json{{"op", "kill"}, {"key", "nosuch"}})["ok"], true);
  // A login shell runs its profile's commands in the foreground first; once
  // it answers, it waits at its prompt.
  c->sendData(3, "echo up$((2+3))\n");
  ASSERT_TRUE(c->waitData(3, "up5"));

  auto list = c->call(json{{"op", "sessions"}})["sessions"];
  ASSERT_EQ(list.size(), 2u) << list.dump();
  for (auto& s : list) {
    if (s["key"] == "ex") {
      EXPECT_EQ(s["alive"], false);
      EXPECT_EQ(s["exit_code"], 3);
      EXPECT_FALSE(s.contains("cwd"));
      EXPECT_FALSE(s.contains("fg"));
    } else {
      EXPECT_EQ(s["key"], "live");
      EXPECT_EQ(s["alive"], true);
      EXPECT_EQ(s["cwd"], home.path());
      EXPECT_TRUE(s["fg"].is_null());
      EXPECT_GT(s["started_at"].get<int64_t>(), 1700000000000);
    }
  }
  // A foreground program shows as fg, while cwd stays the shell's.
  c->sendData(3, "cd /tmp && sleep 30\n");
  json fg;
  // Polled: the process watch reports on its own period. Before `sleep`
  // the foreground is, for a moment, the shell's own fork on its way to it.
  eventually([&] {
    json list = c->call(json{{"op", "sessions"}})["sessions"];
    for (auto& s : list)
      if (s["key"] == "live" && s["fg"].is_object() && s["fg"].value("name", "") == "sleep") fg = s;
    return !fg.is_null();
  });
  ASSERT_FALSE(fg.is_null());
  EXPECT_EQ(fg["fg"]["name"], "sleep");
  EXPECT_EQ(fg["fg"]["args"], json::array({"30"}));
  EXPECT_EQ(fg["cwd"], "/tmp");

  // The exited session can be reopened: replay, then the exit event.
  auto r = open(*c, "ex");
  EXPECT_EQ(r["created"], false);
  EXPECT_EQ(c->event("exit")["code"], 3);
  // No exit event for the killed one.
  EXPECT_TRUE(c->event("exit", 300ms, [](const json& m) { return m["key"] == "kl"; }).is_null());
}

TEST_F(DaemonTest, SecondClientReplacesFirst) {
  auto a = attach();
  ASSERT_EQ(open(*a, "s")["ok"], true);
  auto b = attach();
  EXPECT_EQ(a->event("replaced"), (json{{"ev", "replaced"}, {"t", "ev"}}));
  EXPECT_TRUE(a->waitClosed());
  // The first link's end does not drop the second client.
  a.reset();
  auto r = open(*b, "s");
  EXPECT_EQ(r["channel"], 1);
  b->sendData(1, "echo still-$((3*3))\n");
  EXPECT_TRUE(b->waitData(1, "still-9"));
}

TEST_F(DaemonTest, ShutdownBusyThenForce) {
  auto c = attach();
  ASSERT_EQ(open(*c, "a")["ok"], true);
  ASSERT_EQ(open(*c, "b")["ok"], true);
  c->sendData(2, "exit 0\n");
  ASSERT_FALSE(c->event("exit").is_null());
  EXPECT_EQ(c->call(json{{"op", "shutdown"}})["error"], "busy");
  EXPECT_EQ(c->call(json{{"op", "shutdown"}, {"force", true}})["sessions"], 1);
  EXPECT_TRUE(c->waitClosed());
  EXPECT_EQ(daemon->waitExit(), 0);
  struct stat st;
  EXPECT_NE(stat(daemon->sockPath().c_str(), &st), 0);
}

TEST_F(DaemonTest, ShutdownWithNoSessions) {
  auto c = attach();
  auto r = c->call(json{{"op", "shutdown"}});
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["sessions"], 0);
  EXPECT_EQ(daemon->waitExit(), 0);
}

}  // namespace
