// The tailer on real files: where a subscription starts, what counts as
// replayed, and files that are replaced, truncated, created late or hold
// what no hook command should write.
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/mutex.h"
#include "hookdir.h"
#include "hooks/lines.h"
#include "os/dirwatch.h"

using namespace hooktest;
using namespace std::chrono_literals;

namespace {

struct Got {
  std::string text;
  int64_t offset;
  bool replay;
  bool operator==(const Got&) const = default;
};

std::vector<Got> got(const std::vector<Line>& lines) {
  std::vector<Got> out;
  for (const auto& l : lines) out.push_back({l.text, l.offset, l.replay});
  return out;
}

void PrintTo(const Got& g, std::ostream* os) { *os << "{" << g.text << ", " << g.offset << ", " << g.replay << "}"; }

}  // namespace

TEST(Lines, SplitCutsCarriageReturnsAndSkipsEmptyLines) {
  struct Case {
    std::string in;
    std::vector<std::pair<std::string, size_t>> lines;
    size_t consumed;
  } cases[] = {
      {"abc\r\r\n", {{"abc", 6}}, 6},
      {"\n\r\r\nx\n", {{"x", 6}}, 6},
      {"abc", {}, 0},
      {"a\nbc", {{"a", 2}}, 2},
      {"a\r\nb\rc\n", {{"a", 3}, {"b\rc", 7}}, 7},
      {std::string("n\0ul\xff\n", 6), {{std::string("n\0ul\xff", 5), 6}}, 6},
      {"", {}, 0},
  };
  for (const auto& k : cases) {
    auto s = splitLines(k.in);
    std::vector<std::pair<std::string, size_t>> lines;
    for (const auto& l : s.lines) lines.emplace_back(std::string(l.text), l.end);
    EXPECT_EQ(lines, k.lines) << k.in;
    EXPECT_EQ(s.consumed, k.consumed) << k.in;
  }
}

TEST(Tailer, WhereASubscriptionStarts) {
  HookDir h;
  const std::string path = h.file("claude");
  const std::string old = "one\ntwo\n";
  writeFile(path, old);
  const uint64_t gen = h.store->genOf("claude", inodeOf(path));

  struct Case {
    const char* name;
    std::map<std::string, int64_t> offsets;
    std::map<std::string, uint64_t> gens;
    std::vector<Got> first;
  } cases[] = {
      {"no offsets", {}, {}, {}},
      {"negative offset", {{"claude", -1}}, {{"claude", gen}}, {}},
      {"offset 0, current gen", {{"claude", 0}}, {{"claude", gen}}, {{"one", 4, true}, {"two", 8, true}}},
      {"offset, no gen", {{"claude", 4}}, {}, {{"two", 8, true}}},
      {"offset, gen 0", {{"claude", 4}}, {{"claude", 0}}, {{"two", 8, true}}},
      {"unknown gen", {{"claude", 0}}, {{"claude", gen - 1}}, {}},
      // Past the end: the whole file, replayed up to its length now.
      {"offset past the end", {{"claude", 100}}, {{"claude", gen}}, {{"one", 4, true}, {"two", 8, true}}},
      {"names that are no source", {{"other", 0}}, {{"other", 1}}, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    writeFile(path, old);
    auto t = h.tailer(k.offsets, k.gens);
    EXPECT_EQ(t->cursorOf("claude").gen, gen);
    EXPECT_EQ(got(t->pollSource("claude")), k.first);
    append(path, "three\n");
    EXPECT_EQ(got(t->pollSource("claude")), (std::vector<Got>{{"three", 14, false}}));
  }
}

TEST(Tailer, ResumesAcrossOneTrimButNotTwo) {
  HookDir h;
  h.store->limit = 1000;
  h.store->keep = 10;
  h.store->grace = 0ms;
  const std::string path = h.file("codex");
  writeFile(path, numbered(0, 100, 20));  // 2000 bytes
  auto t = h.tailer({{"codex", 0}});
  const uint64_t g0 = t->cursorOf("codex").gen;
  ASSERT_EQ(t->pollSource("codex").size(), 100u);
  const uint64_t g1 = t->cursorOf("codex").gen;
  ASSERT_GT(g1, g0);
  ASSERT_EQ(readFile(path), numbered(90, 10, 20));

  // A subscriber that had read up to line 95 of the first generation goes on
  // with line 96 of the trimmed file.
  append(path, numbered(100, 2, 20));
  auto t2 = h.tailer({{"codex", 96 * 20}}, {{"codex", g0}});
  auto lines = t2->pollSource("codex");
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].text, numbered(96, 1, 20).substr(0, 19));
  EXPECT_EQ(lines[0].gen, g1);
  EXPECT_EQ(lines[0].offset, 7 * 20);
  EXPECT_TRUE(lines[3].replay);  // line 99: in the file before the trim
  EXPECT_TRUE(lines[5].replay);  // line 101: there when it subscribed

  // Another trim later, a position in g0 can no longer be mapped: the
  // subscriber starts at the end.
  append(path, numbered(102, 50, 20));
  ASSERT_EQ(t->pollSource("codex").size(), 52u);
  const uint64_t g2 = t->cursorOf("codex").gen;
  ASSERT_GT(g2, g1);
  auto t3 = h.tailer({{"codex", 96 * 20}}, {{"codex", g0}});
  EXPECT_TRUE(t3->pollSource("codex").empty());
  EXPECT_EQ(t3->cursorOf("codex").off, static_cast<int64_t>(readFile(path).size()));
}

TEST(Tailer, ReplacedTruncatedAndLateFiles) {
  HookDir h;
  const std::string claude = h.file("claude"), codex = h.file("codex");
  writeFile(claude, "a\nb\n");
  auto t = h.tailer();
  const uint64_t g0 = t->cursorOf("claude").gen;
  EXPECT_EQ(t->cursorOf("codex").gen, 0u);

  // Deleted and created again: what the new file holds when it is first
  // seen is replayed, from offset 0, in a new generation. (Moved aside
  // rather than deleted, so that the new file cannot get the same inode.)
  ASSERT_EQ(::rename(claude.c_str(), (claude + ".gone").c_str()), 0);
  EXPECT_TRUE(t->pollSource("claude").empty());
  writeFile(claude, "c\nd\n");
  auto lines = t->pollSource("claude");
  EXPECT_EQ(got(lines), (std::vector<Got>{{"c", 2, true}, {"d", 4, true}}));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_GT(lines[0].gen, g0);
  const uint64_t g1 = lines[0].gen;
  append(claude, "e\n");
  EXPECT_EQ(got(t->pollSource("claude")), (std::vector<Got>{{"e", 6, false}}));

  // Truncated in place: from 0 again, same generation.
  ::truncate(claude.c_str(), 0);
  append(claude, "ffff\n");
  lines = t->pollSource("claude");
  EXPECT_EQ(got(lines), (std::vector<Got>{{"ffff", 5, false}}));
  EXPECT_EQ(lines.at(0).gen, g1);

  // A file first created after the subscription: nothing is replayed.
  writeFile(codex, "x\ny\n");
  lines = t->pollSource("codex");
  EXPECT_EQ(got(lines), (std::vector<Got>{{"x", 2, false}, {"y", 4, false}}));
  EXPECT_NE(lines.at(0).gen, 0u);

  // Carriage returns, empty lines and a partial last line.
  append(codex, "abc\r\r\n\n\r\n");
  append(codex, "abc");
  EXPECT_EQ(got(t->pollSource("codex")), (std::vector<Got>{{"abc", 10, false}}));
  append(codex, "def\n");
  EXPECT_EQ(got(t->pollSource("codex")), (std::vector<Got>{{"abcdef", 20, false}}));
  EXPECT_TRUE(t->pollSource("codex").empty());
}

// Large files arrive in bounded reads, and a line longer than one read is
// passed over (its bytes counted) so that the lines behind it still come.
TEST(Tailer, BoundedReadsAndLinesTooLongToDeliver) {
  HookDir h;
  h.store->limit = int64_t(1) << 40;  // no trim here
  const std::string path = h.file("antigravity");
  const std::string many = numbered(0, 700'000, 16);  // 10.7 MiB
  writeFile(path, many);
  auto t = h.tailer({{"antigravity", 0}});
  size_t n = 0;
  int polls = 0;
  for (; n < 700'000 && polls < 10; ++polls) {
    auto lines = t->pollSource("antigravity");
    ASSERT_LE(lines.size() * 16, size_t(MaxRead));
    for (const auto& l : lines) {
      ASSERT_EQ(l.offset, int64_t(n + 1) * 16);
      ++n;
    }
  }
  EXPECT_EQ(n, 700'000u);
  EXPECT_EQ(polls, 3);

  const int64_t base = static_cast<int64_t>(many.size());
  struct Case {
    size_t len;
    int polls;  // polls to pass it over
  } cases[] = {{size_t(MaxRead), 2}, {size_t(MaxRead) + 10, 2}, {size_t(MaxRead) * 2 + 5, 3}};
  int64_t end = base;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.len);
    append(path, std::string(k.len, 'L') + "\n" + "after\n");
    end += static_cast<int64_t>(k.len) + 1 + 6;
    std::vector<Line> lines;
    for (int i = 0; i < k.polls; ++i) {
      auto p = t->pollSource("antigravity");
      lines.insert(lines.end(), p.begin(), p.end());
    }
    EXPECT_EQ(got(lines), (std::vector<Got>{{"after", end, false}}));
  }
  // The same without a line feed yet: nothing, and the lines after it still come.
  append(path, std::string(size_t(MaxRead) + 1, 'M'));
  EXPECT_TRUE(t->pollSource("antigravity").empty());
  EXPECT_TRUE(t->pollSource("antigravity").empty());
  append(path, "MM\nnext\n");
  EXPECT_EQ(got(t->pollSource("antigravity")), (std::vector<Got>{{"next", end + int64_t(MaxRead) + 1 + 3 + 5, false}}));
}

// What is at a source's path cannot stall or stop the other sources.
TEST(Tailer, OddFilesDoNotStopTheOthers) {
  HookDir h;
  ASSERT_EQ(::mkfifo(h.file("claude").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(h.file("codex").c_str(), 0700), 0);
  writeFile(h.file("antigravity"), "");
  auto t = h.tailer();
  append(h.file("antigravity"), std::string("bad \xff\xfe and \0 nul\n", 17));
  auto lines = t->pollAll();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].source, "antigravity");
  EXPECT_EQ(lines[0].text, std::string("bad \xff\xfe and \0 nul", 16));
}

namespace {

// Tailer::Run on a thread of its own, collecting the lines it hands on.
struct Running {
  std::unique_ptr<Tailer> t;
  dudave::Event stop;
  dudave::Mutex mu;
  dudave::CondVar more;
  std::vector<std::string> seen GUARDED_BY(mu);
  std::thread runner;

  Running(std::unique_ptr<Tailer> tailer, std::chrono::milliseconds interval) : t(std::move(tailer)) {
    runner = std::thread([this, interval] {
      t->run(stop, interval, [&](const Line& l) {
        std::lock_guard lk(mu);
        seen.push_back(l.text);
        more.notify_all();
      });
    });
  }
  ~Running() { finish(); }
  void finish() {
    stop.fire();
    if (runner.joinable()) runner.join();
  }
  // Until `n` lines have come; only lines that stop coming for the bound
  // mean hung, however slowly a loaded machine reads a long backlog.
  bool waitFor(size_t n) {
    std::unique_lock lk(mu);
    for (;;) {
      if (seen.size() >= n) return true;
      const size_t had = seen.size();
      if (!more.wait_for(lk, testutil::hungAfter(30s), [&]() REQUIRES(mu) { return seen.size() != had; })) return false;
    }
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu);
    return seen;
  }
};

}  // namespace

TEST(Tailer, RunPollsAtOnceThenEveryIntervalUntilStopped) {
  HookDir h;
  writeFile(h.file("claude"), "old\n");
  Running r(h.tailer({{"claude", 0}}), 20ms);
  EXPECT_TRUE(r.waitFor(1));
  append(h.file("claude"), "new\n");
  EXPECT_TRUE(r.waitFor(2));
  r.finish();
  EXPECT_EQ(r.lines(), (std::vector<std::string>{"old", "new"}));
}

// With an interval far longer than the test, only being told of changes can
// deliver these: appended lines, a file made after the start, a file replaced
// by a rename, and a hook file that is a symbolic link to a file elsewhere
// (whose writes its directory's watch does not see).
TEST(Tailer, RunFollowsChangesAsTheyHappen) {
  HookDir h;
  if (!dudave::os::DirWatch(h.dir).ok()) GTEST_SKIP() << "this system tells no file changes (inotify)";
  testutil::TempDir elsewhere;
  const std::string target = elsewhere.path() + "/events.jsonl";
  writeFile(target, "");
  ASSERT_EQ(::symlink(target.c_str(), h.file("antigravity").c_str()), 0);
  writeFile(h.file("claude"), "");
  Running r(h.tailer(), 1h);

  append(h.file("claude"), "appended\n");
  ASSERT_TRUE(r.waitFor(1));
  writeFile(h.file("codex"), "made late\n");
  ASSERT_TRUE(r.waitFor(2));
  writeFile(h.dir + "/.next", "replaced\n");
  ASSERT_EQ(::rename((h.dir + "/.next").c_str(), h.file("claude").c_str()), 0);
  ASSERT_TRUE(r.waitFor(3));
  append(target, "through a link\n");
  ASSERT_TRUE(r.waitFor(4));
  EXPECT_EQ(r.lines(), (std::vector<std::string>{"appended", "made late", "replaced", "through a link"}));
}

// A hook directory that does not exist yet is looked at every interval, and
// followed once it does.
TEST(Tailer, RunWaitsForTheDirectory) {
  testutil::TempDir tmp;
  const std::string dir = tmp.path() + "/kelmo";
  auto store = Store::newStore(tmp.path() + "/store");
  auto clock = std::make_shared<dudave::ManualClock>();
  store->clock = clock;
  Running r(Tailer::create(dir, store, {}, {}), 1h);
  // Made once the tailer has looked and waits for its next look.
  ASSERT_TRUE(clock->awaitWaiters(1));
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  writeFile(dir + "/agent-sessions.jsonl", "first\n");
  clock->advance(1h);
  ASSERT_TRUE(r.waitFor(1));
  // Followed from then on, whether the watch or the next look finds it; the
  // clock moves once the tailer waits again, so that it moves past the pause
  // that follows a change, whenever that change is seen.
  ASSERT_TRUE(clock->awaitWaiters(1));
  append(dir + "/agent-sessions.jsonl", "second\n");
  clock->advance(1h);
  ASSERT_TRUE(r.waitFor(2));
  EXPECT_EQ(r.lines(), (std::vector<std::string>{"first", "second"}));
}

// A backlog longer than one bounded read, and a line behind a line longer
// than one read, arrive without waiting for the next change or tick.
TEST(Tailer, RunReadsABacklogOnWithoutWaiting) {
  struct Case {
    const char* name;
    std::string data;
    size_t lines;
    std::string last;
  } cases[] = {
      {"10 MiB of small lines", numbered(0, 700'000, 16), 700'000, numbered(699'999, 1, 16).substr(0, 15)},
      {"a line behind a 5 MiB one", std::string(5 * 1024 * 1024, 'L') + "\nafter\n", 1, "after"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    HookDir h;
    h.store->limit = int64_t(1) << 40;
    writeFile(h.file("claude"), k.data);
    Running r(h.tailer({{"claude", 0}}), 1h);
    ASSERT_TRUE(r.waitFor(k.lines));
    r.finish();
    EXPECT_EQ(r.lines().size(), k.lines);
    EXPECT_EQ(r.lines().back(), k.last);
  }
}

namespace {

// A receiver that holds `cap` lines, until the test lets it take them, and
// has sent what `sentUpTo` says.
struct Receiver : Outlet {
  size_t cap = SIZE_MAX;
  size_t held = 0;
  uint64_t marks = 0, sentUpTo = 0;
  std::vector<std::string> got;
  uint64_t put(const Line& l) override {
    got.push_back(l.source + ":" + l.text);
    ++held;
    return ++marks;
  }
  bool room() override { return held < cap; }
  bool sent(uint64_t mark) override { return mark <= sentUpTo; }
};

}  // namespace

// While the receiver has no room, reading stops after the line it took
// last; it goes on from the next line, and from the next source, so that a
// flood in one file does not hold up the others.
TEST(Tailer, PollStopsWhileTheReceiverIsFull) {
  HookDir h;
  writeFile(h.file("claude"), "1\n2\n3\n4\n5\n");
  writeFile(h.file("codex"), "x\n");
  auto t = h.tailer({{"claude", 0}, {"codex", 0}});
  Receiver out;
  out.cap = 2;
  std::vector<bool> paused;
  for (int i = 0; i < 4; ++i) {
    paused.push_back(t->pollAll(out).paused);
    out.held = 0;
  }
  EXPECT_EQ(out.got, (std::vector<std::string>{"claude:1", "claude:2", "codex:x", "claude:3", "claude:4", "claude:5"}));
  EXPECT_EQ(paused, (std::vector<bool>{true, true, true, false}));
  EXPECT_EQ(t->cursorOf("claude").off, 10);
}

// A trim cuts only lines that the receiver has had out on its link for the
// store's Settle: before, a link that drops finds them gone.
TEST(Tailer, TrimWaitsUntilItsLinesHaveBeenOut) {
  HookDir h;
  h.store->limit = 1000;
  h.store->keep = 10;
  auto clock = std::make_shared<dudave::ManualClock>();
  h.store->clock = clock;
  const std::string path = h.file("codex");
  writeFile(path, numbered(0, 100, 20));
  auto t = h.tailer({{"codex", 0}});
  const uint64_t g0 = t->cursorOf("codex").gen;
  Receiver out;

  auto p = t->pollSource("codex", out);
  ASSERT_EQ(out.got.size(), 100u);
  EXPECT_TRUE(p.recheck);  // to look again though nothing changes

  out.sentUpTo = 99;  // the last line is not out yet
  t->pollSource("codex", out);
  clock->advance(h.store->settle);
  t->pollSource("codex", out);
  EXPECT_EQ(t->cursorOf("codex").gen, g0);

  out.sentUpTo = 100;
  p = t->pollSource("codex", out);
  ASSERT_TRUE(p.recheck);
  EXPECT_EQ(*p.recheck, clock->now() + h.store->settle);
  clock->advance(h.store->settle - 1ms);
  t->pollSource("codex", out);
  EXPECT_EQ(t->cursorOf("codex").gen, g0);
  EXPECT_EQ(readFile(path).size(), 2000u);

  clock->advance(1ms);
  t->pollSource("codex", out);
  EXPECT_GT(t->cursorOf("codex").gen, g0);
  EXPECT_EQ(readFile(path), numbered(90, 10, 20));
}
