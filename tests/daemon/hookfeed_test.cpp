// The hook feed over a real link to a daemon of this process: what a backlog
// of hook lines does to the link, and what a link that drops with lines in
// flight finds when it comes back.
#include <fstream>

#include <gtest/gtest.h>

#include "daemon/daemon.h"
#include "daemon/inprocess.h"
#include "support/client.h"
#include "support/testutil.h"

using namespace testutil;
using dudave::daemon::Config;

namespace {

std::string claudeFile(const TempDir& home) { return home.path() + "/agent-sessions.jsonl"; }

// n lines numbered from 0, each `width` bytes with its line feed.
std::string numberedLines(int n, size_t width) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    std::string l = std::to_string(i);
    l.insert(0, width - 1 - l.size(), '0');
    out += l + "\n";
  }
  return out;
}

json subscribe(Client& c, json offsets = json::object(), json gens = json::object()) {
  return c.call({{"op", "hooks.subscribe"}, {"offsets", offsets}, {"gens", gens}}, 30s);
}

bool isHook(const Frame& f) { return f.msg.is_object() && f.msg.value("ev", "") == "hook"; }

}  // namespace

// Small lines make events ten times their size: read in one go, this backlog
// would pass the live limit many times over and cut the link.
TEST(HookFeedLink, BacklogOfSmallLinesArrivesWholeOnOneLink) {
  TempDir home;
  const int n = 60'000;
  std::ofstream(claudeFile(home), std::ios::binary) << numberedLines(n, 7);
  Config cfg;
  cfg.hooksDir = home.path();
  cfg.maxQueueBytes = 256 * 1024;
  InProcess p(cfg);
  Client c(p.sock);
  ASSERT_TRUE(c.hello().is_object());
  ASSERT_EQ(subscribe(c, {{"claude", 0}}).value("ok", false), true);

  int64_t next = 7;
  bool inOrder = true;
  const bool all = c.scan(
      [&](const Frame& f) {
        if (!isHook(f)) return false;
        inOrder = inOrder && f.msg["offset"] == next;
        next += 7;
        return f.msg["offset"] == int64_t(n) * 7;
      },
      60s);
  EXPECT_TRUE(all) << "link closed: " << c.closed() << ", up to " << next - 7;
  EXPECT_TRUE(inOrder);
  EXPECT_FALSE(c.closed());
}

// The first link takes 100 of 6,000 lines and drops, with the rest queued
// or in flight; the file is over the trim limit all along. Coming back from
// its 100th line, the application gets every line after it.
TEST(HookFeedLink, LinkThatDropsFindsEveryLineItMissed) {
  TempDir home;
  const int n = 6000;
  const size_t width = 100;
  const std::string lines = numberedLines(n, width);
  std::ofstream(claudeFile(home), std::ios::binary) << lines;
  Config cfg;
  cfg.hooksDir = home.path();
  InProcess p(cfg);

  json last;
  {
    Client a(p.sock);
    ASSERT_TRUE(a.hello().is_object());
    subscribe(a, {{"claude", 0}});
    int got = 0;
    ASSERT_TRUE(a.scan(
        [&](const Frame& f) {
          if (isHook(f) && ++got == 100) last = f.msg;
          return got == 100;
        },
        30s));
  }

  Client b(p.sock);
  ASSERT_TRUE(b.hello().is_object());
  subscribe(b, {{"claude", last["offset"]}}, {{"claude", last["gen"]}});
  int want = 100;
  bool inOrder = true;
  const bool all = b.scan(
      [&](const Frame& f) {
        if (!isHook(f)) return false;
        // A line missing ends the wait at once.
        inOrder = f.msg["line"] == lines.substr(size_t(want) * width, width - 1);
        ++want;
        return !inOrder || want == n;
      },
      60s);
  EXPECT_TRUE(all && inOrder) << "line " << want - 1 << " is not the next one after line 99";
}
