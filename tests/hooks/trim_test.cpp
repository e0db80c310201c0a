// Trimming on real files, driven by the tailer's polls as in the daemon: the
// kept lines, the trim record, offsets carried over, and the late lines of
// writers that still hold the old file.
#include "hooks/trim.h"

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "hookdir.h"

using namespace hooktest;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> texts(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.text);
  return out;
}

// Lines of varying length, numbered so that a repeat shows.
std::string varied(int n, size_t avg) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    std::string l = "{\"n\":" + std::to_string(i) + ",\"pad\":\"";
    l.append(avg / 2 + (i * 37) % avg, 'p');
    out += l + "\"}\n";
  }
  return out;
}

}  // namespace

TEST(Trim, ReadFileOverTheLimitKeepsItsLastLines) {
  HookDir h;
  const std::string path = h.file("claude");
  const std::string all = varied(1000, 614);
  ASSERT_GT(all.size(), 590'000u);
  ASSERT_LT(all.size(), 640'000u);
  writeFile(path, all);
  ::chmod(path.c_str(), 0600);
  const uint64_t oldIno = inodeOf(path);
  auto t = h.tailer({{"claude", 0}});
  const uint64_t g0 = t->cursorOf("claude").gen;

  auto first = t->pollSource("claude");
  ASSERT_EQ(first.size(), 1000u);

  // The first 800 lines are cut, the last 200 kept byte for byte.
  size_t cut = 0;
  for (int i = 0; i < 800; ++i) cut = all.find('\n', cut) + 1;
  EXPECT_EQ(readFile(path), all.substr(cut));
  EXPECT_NE(inodeOf(path), oldIno);
  EXPECT_EQ(::access(path.c_str(), F_OK), 0);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto rec = h.store->records().at("claude");
  ASSERT_TRUE(rec.trim);
  EXPECT_EQ(rec.trim->from, g0);
  EXPECT_EQ(rec.trim->to, rec.gen);
  EXPECT_GT(rec.gen, g0);
  EXPECT_EQ(rec.trim->size, static_cast<int64_t>(all.size()));
  EXPECT_EQ(rec.trim->cut, static_cast<int64_t>(cut));
  const auto& c = t->cursorOf("claude");
  EXPECT_EQ(c.gen, rec.gen);
  EXPECT_EQ(c.off, static_cast<int64_t>(all.size() - cut));

  // Nothing again; the next line once, in the new generation.
  EXPECT_TRUE(t->pollSource("claude").empty());
  append(path, "{\"n\":1000}\n");
  auto next = t->pollSource("claude");
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].text, "{\"n\":1000}");
  EXPECT_EQ(next[0].gen, rec.gen);
  EXPECT_EQ(next[0].offset, static_cast<int64_t>(all.size() - cut + 11));
  EXPECT_FALSE(next[0].replay);

  // No temporary file stays behind.
  for (const auto& e : std::filesystem::directory_iterator(h.dir))
    EXPECT_EQ(e.path().filename().string().find(".trim-"), std::string::npos) << e.path();
}

TEST(Trim, LimitIsExclusiveAndPermissionBitsCarryOver) {
  struct Case {
    int64_t size;
    mode_t mode;
    bool trimmed;
  } cases[] = {{524288, 0644, false}, {524289, 0644, true}, {524289, 0600, true}, {524289, 0640, true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.size) + " " + std::to_string(k.mode));
    HookDir h;
    const std::string path = h.file("codex");
    // 127-byte lines and one line that makes up the size.
    std::string data = numbered(0, 4000, 128);
    std::string last(static_cast<size_t>(k.size) - data.size() - 1, 'z');
    data += last + "\n";
    ASSERT_EQ(static_cast<int64_t>(data.size()), k.size);
    writeFile(path, data);
    ::chmod(path.c_str(), k.mode);
    auto t = h.tailer({{"codex", 0}});
    EXPECT_EQ(t->pollSource("codex").size(), 4001u);
    auto rec = h.store->records().at("codex");
    EXPECT_EQ(static_cast<bool>(rec.trim), k.trimmed);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, k.mode);
    EXPECT_EQ(st.st_size, k.trimmed ? static_cast<off_t>(199 * 128 + last.size() + 1) : k.size);
  }
}

// Only a trim that cuts something is made: rewriting a file of Keep lines or
// fewer whole would make a new generation after every grace, and a reader
// away for two of them could no longer resume.
TEST(Trim, WaitsForTheLastLineAndCutsOnlyWhatItCan) {
  HookDir h;
  h.store->keep = 3;
  h.store->keepBytes = int64_t(1) << 30;
  const std::string path = h.file("antigravity");
  // Over the limit in few lines; the last one unfinished.
  std::string big(200'000, 'b');
  writeFile(path, big + "\n" + big + "\n" + big);
  auto t = h.tailer({{"antigravity", 0}});
  const uint64_t g0 = t->cursorOf("antigravity").gen;
  EXPECT_EQ(t->pollSource("antigravity").size(), 2u);
  EXPECT_FALSE(h.store->records().at("antigravity").trim);

  // Complete, Keep lines: left as it is.
  append(path, "\n");
  EXPECT_EQ(t->pollSource("antigravity").size(), 1u);
  EXPECT_EQ(t->cursorOf("antigravity").gen, g0);
  EXPECT_FALSE(h.store->records().at("antigravity").trim);
  EXPECT_FALSE(h.store->draining("antigravity"));

  // One line more: the first is cut.
  append(path, "d\n");
  EXPECT_EQ(t->pollSource("antigravity").size(), 1u);
  auto rec = h.store->records().at("antigravity");
  ASSERT_TRUE(rec.trim);
  EXPECT_EQ(rec.trim->cut, 200'001);
  EXPECT_EQ(readFile(path), big + "\n" + big + "\n" + "d\n");
  EXPECT_EQ(t->cursorOf("antigravity").off, 400'004);
}

TEST(Trim, LateLinesOfTheOldFileMoveOverDuringTheGrace) {
  HookDir h;
  auto clock = std::make_shared<dudave::ManualClock>();
  h.store->clock = clock;
  const std::string path = h.file("claude");
  writeFile(path, varied(1000, 614));
  // A writer that opened the file before the trim and keeps appending to it.
  int writer = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  auto put = [&](const std::string& s) { ASSERT_EQ(::write(writer, s.data(), s.size()), ssize_t(s.size())); };
  auto t = h.tailer({{"claude", 0}});
  ASSERT_EQ(t->pollSource("claude").size(), 1000u);
  const uint64_t gen = t->cursorOf("claude").gen;
  ASSERT_TRUE(h.store->draining("claude"));

  // A half line waits for its end, then moves once, whole.
  put("half ");
  EXPECT_TRUE(t->pollSource("claude").empty());
  put("line\n");
  clock->advance(1s);
  put("late line\n");
  auto moved = t->pollSource("claude");
  EXPECT_EQ(texts(moved), (std::vector<std::string>{"half line", "late line"}));
  for (const auto& l : moved) EXPECT_EQ(l.gen, gen);
  EXPECT_EQ(moved.back().offset, static_cast<int64_t>(readFile(path).size()));

  // Up to the end of the grace the drain goes on; after it, lines of the
  // old file stay there.
  clock->advance(h.store->grace - 1s);
  EXPECT_TRUE(t->pollSource("claude").empty());
  EXPECT_TRUE(h.store->draining("claude"));
  clock->advance(1ms);
  EXPECT_TRUE(t->pollSource("claude").empty());
  EXPECT_FALSE(h.store->draining("claude"));
  put("too late\n");
  EXPECT_TRUE(t->pollSource("claude").empty());
  EXPECT_EQ(readFile(path).find("too late"), std::string::npos);
  ::close(writer);
}

TEST(Trim, FileReplacedBeforeTheTrimIsLeftAlone) {
  HookDir h;
  const std::string path = h.file("codex");
  const std::string data = numbered(0, 5000, 128);
  writeFile(path, data);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Cursor c;
  c.ino = inodeOf(path);
  c.gen = h.store->genOf("codex", c.ino);
  c.off = static_cast<int64_t>(data.size());

  // Another process puts a new file at the path between the poll and the trim.
  writeFile(path + ".new", "theirs\n");
  ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
  const uint64_t theirs = inodeOf(path);
  h.store->trim("codex", path, fd, c);
  ::close(fd);

  EXPECT_EQ(readFile(path), "theirs\n");
  EXPECT_EQ(inodeOf(path), theirs);
  EXPECT_EQ(c.off, static_cast<int64_t>(data.size()));
  EXPECT_FALSE(h.store->draining("codex"));
  EXPECT_FALSE(h.store->records().at("codex").trim);
}

TEST(Trim, MapOffset) {
  HookDir h;
  {
    std::lock_guard lk(h.store->mu);
    h.store->bumpLocked("claude", 7, TrimRec{100, 0, 5000, 1000});
  }
  const uint64_t to = h.store->records().at("claude").gen;
  struct Case {
    uint64_t from, to;
    int64_t off;
    std::optional<int64_t> want;
  } cases[] = {
      {100, to, 1010, 10},    // inside the kept part: down by Cut
      {100, to, 1000, 0},     // the first kept line
      {100, to, 500, 0},      // inside the dropped front
      {100, to, 5100, 4000},  // past Size: the end of the kept part
      {100, to, 5000, 4000},
      {99, to, 1010, std::nullopt},       // a generation the trim did not cut
      {100, to + 1, 1010, std::nullopt},  // nor make
      {to, to, 1010, std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.from) + " " + std::to_string(k.off));
    EXPECT_EQ(h.store->mapOffset("claude", k.from, k.to, k.off), k.want);
    EXPECT_EQ(h.store->rebase("claude", k.from, k.to, k.off, -7), k.want.value_or(-7));
  }
  EXPECT_EQ(h.store->mapOffset("codex", 100, to, 1010), std::nullopt);
}

TEST(Trim, LastLines) {
  HookDir h;
  const std::string path = h.file("claude");
  struct Case {
    std::string data;
    int keep;
    int64_t kept;
    int64_t maxBytes = 1 << 30;
  } cases[] = {
      {"a\nb\nc\n", 2, 4},
      {"a\nb\nc\n", 3, 6},
      {"a\nb\nc\n", 5, 6},
      {"a\n\n\nb\n", 2, 3},
      {"a\nb\nc\n", 0, 0},
      {"", 3, 0},
      // Across the pieces of the backward read.
      {numbered(0, 20000, 10), 200, 2000},
      // The bytes bound the lines: whole lines that fit, none when the last
      // alone does not.
      {"aaaa\nbb\ncc\n", 5, 6, 6},
      {"aaaa\nbb\ncc\n", 5, 6, 7},
      {"aaaa\nbb\ncc\n", 5, 11, 11},
      {"aaaa\nbb\ncc\n", 5, 0, 2},
      {"aaaa\n", 5, 0, 4},
      {"aaaa\n", 5, 5, 5},
      {numbered(0, 20000, 10), 200, 1000, 1009},
      {std::string(300'000, 'x') + "\n", 200, 0, 262144},
  };
  for (const auto& k : cases) {
    writeFile(path, k.data);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto r = lastLines(fd, static_cast<int64_t>(k.data.size()), k.keep, k.maxBytes);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, k.kept) << k.keep << " " << k.maxBytes;
    // A file shorter than what was read is not trimmed.
    EXPECT_FALSE(lastLines(fd, static_cast<int64_t>(k.data.size()) + 100, 1, k.maxBytes));
    ::close(fd);
  }
}

// The drain belongs to the store: a line that a writer puts in the old file
// after the tailer that trimmed is gone (the client subscribed again) is
// still moved over, and the next tailer delivers it.
TEST(Trim, LateLinesReachTheNextSubscription) {
  HookDir h;
  h.store->limit = 1000;
  h.store->keep = 10;
  const std::string path = h.file("claude");
  writeFile(path, numbered(0, 100, 20));
  int writer = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  auto t = h.tailer({{"claude", 0}});
  ASSERT_EQ(t->pollSource("claude").size(), 100u);
  const uint64_t gen = t->cursorOf("claude").gen;
  const int64_t off = t->cursorOf("claude").off;
  ASSERT_EQ(off, 200);
  t.reset();

  const std::string late = "late line\n";
  ASSERT_EQ(::write(writer, late.data(), late.size()), ssize_t(late.size()));
  ::close(writer);
  auto next = h.tailer({{"claude", off}}, {{"claude", gen}});
  auto lines = next->pollSource("claude");
  ASSERT_EQ(texts(lines), std::vector<std::string>{"late line"});
  EXPECT_EQ(lines[0].gen, gen);
  EXPECT_EQ(lines[0].offset, 210);
}

// A trim keeps whole lines within its bytes as well as its line count: a
// file of a few huge lines does not stay huge (to be scanned whole again at
// every poll).
TEST(Trim, KeptPartIsBoundedInBytes) {
  struct Case {
    size_t width;
    int n;
    int64_t kept;
  } cases[] = {
      {1000, 600, 200 * 1000},  // the last 200 lines fit
      {2000, 300, 131 * 2000},  // only 131 of them do
      {300'000, 3, 0},          // not even the last one does
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.width);
    HookDir h;
    const std::string path = h.file("codex");
    writeFile(path, numbered(0, k.n, k.width));
    auto t = h.tailer({{"codex", 0}});
    ASSERT_EQ(t->pollSource("codex").size(), size_t(k.n));
    ASSERT_TRUE(h.store->records().at("codex").trim);
    EXPECT_EQ(h.store->records().at("codex").trim->cut, int64_t(k.width) * k.n - k.kept);
    EXPECT_EQ(int64_t(readFile(path).size()), k.kept);
    EXPECT_EQ(t->cursorOf("codex").off, k.kept);
  }
}

// A hook file that is a symbolic link stays one: the file it names is
// trimmed when it lies beside it and is ours, and lines written to it go on
// arriving; a file elsewhere or another user's is left as it is.
TEST(Trim, LinksAndOtherUsersFiles) {
  enum Kind { LinkBeside, LinkElsewhere, Foreign };
  for (Kind kind : {LinkBeside, LinkElsewhere, Foreign}) {
    SCOPED_TRACE(kind);
    if (kind == Foreign && ::geteuid() != 0) continue;  // only root can give a file away
    HookDir h;
    testutil::TempDir other;
    const std::string path = h.file("claude");
    const std::string target = kind == LinkBeside      ? h.dir + "/real-claude.jsonl"
                               : kind == LinkElsewhere ? other.path() + "/claude.jsonl"
                                                       : path;
    const std::string data = numbered(0, 1000, 600);
    writeFile(target, data);
    if (kind == Foreign) ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    else ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    auto t = h.tailer({{"claude", 0}});
    ASSERT_EQ(t->pollSource("claude").size(), 1000u);

    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(S_ISLNK(st.st_mode), kind != Foreign);
    EXPECT_EQ(h.store->records().at("claude").trim.has_value(), kind == LinkBeside);
    EXPECT_EQ(readFile(target).size(), kind == LinkBeside ? 200u * 600 : data.size());
    append(target, "after\n");
    EXPECT_EQ(texts(t->pollSource("claude")), std::vector<std::string>{"after"});
  }
}
