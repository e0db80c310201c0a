// The generation store on real files: generations that only grow, and a
// store file that survives restarts, damage and failed saves.
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "hookdir.h"

using namespace hooktest;

namespace {

uint64_t fakeNow = 0;
uint64_t fakeClock() { return fakeNow; }

}  // namespace

TEST(Store, GenerationsOfFilesAndTheirStoreFile) {
  HookDir h;
  // No file: generation 0 and no store file.
  EXPECT_EQ(h.store->genOf("claude", 0), 0u);
  EXPECT_FALSE(exists(h.storeFile()));

  const uint64_t before = Store::wallMs();
  const uint64_t g1 = h.store->genOf("claude", 42);
  EXPECT_GE(g1, before);
  EXPECT_LE(g1, Store::wallMs());
  EXPECT_EQ(readFile(h.storeFile()), "{\"claude\":{\"ino\":42,\"gen\":" + std::to_string(g1) + "}}");

  // The same inode again: the same generation, and nothing written (a
  // deleted store file stays deleted).
  ::unlink(h.storeFile().c_str());
  EXPECT_EQ(h.store->genOf("claude", 42), g1);
  EXPECT_FALSE(exists(h.storeFile()));

  // Another inode: a new, larger generation without a trim; the store file
  // deleted meanwhile is written whole again.
  const uint64_t g2 = h.store->genOf("claude", 43);
  EXPECT_GT(g2, g1);
  EXPECT_EQ(readFile(h.storeFile()), "{\"claude\":{\"ino\":43,\"gen\":" + std::to_string(g2) + "}}");
  EXPECT_FALSE(h.store->records().at("claude").trim);

  // A new store over the same directory (a restarted daemon) hands out the same.
  auto again = Store::newStore(h.dir + "/dudave");
  EXPECT_EQ(again->genOf("claude", 43), g2);
}

TEST(Store, GenerationsGrowWhateverTheClockDoes) {
  HookDir h;
  h.store->nowMs = fakeClock;
  fakeNow = 1'000'000;
  EXPECT_EQ(h.store->genOf("codex", 1), 1'000'000u);
  // The same millisecond, then the clock set back: each time one more.
  EXPECT_EQ(h.store->genOf("codex", 2), 1'000'001u);
  fakeNow = 5;
  EXPECT_EQ(h.store->genOf("codex", 3), 1'000'002u);
  // Sources count apart.
  EXPECT_EQ(h.store->genOf("claude", 3), 5u);

  // A store file from a daemon whose clock ran ahead is honoured.
  const uint64_t future = Store::wallMs() + 86'400'000;
  writeFile(h.storeFile(), "{\"codex\":{\"ino\":9,\"gen\":" + std::to_string(future) + "}}");
  auto s = Store::newStore(h.dir + "/dudave");
  EXPECT_EQ(s->genOf("codex", 9), future);
  EXPECT_EQ(s->genOf("codex", 10), future + 1);
}

TEST(Store, StoreFileTextAndHowItIsRead) {
  HookDir h;
  {
    std::lock_guard lk(h.store->mu);
    h.store->nowMs = fakeClock;
    fakeNow = 70;
    h.store->bumpLocked("codex", 5, TrimRec{3, 0, 100, 40});
    h.store->bumpLocked("antigravity", 6, std::nullopt);
  }
  EXPECT_EQ(readFile(h.storeFile()),
            "{\"antigravity\":{\"ino\":6,\"gen\":70},"
            "\"codex\":{\"ino\":5,\"gen\":70,\"trim\":{\"from\":3,\"to\":70,\"size\":100,\"cut\":40}}}");

  // Keys in any letter case, unknown keys ignored, null as unset.
  writeFile(h.storeFile(),
            "{\"codex\":{\"INO\":5,\"Gen\":71,\"x\":1,\"Trim\":{\"From\":3,\"TO\":71,\"size\":9,"
            "\"cut\":4}},\"claude\":null}");
  auto s = Store::newStore(h.dir + "/dudave");
  auto recs = s->records();
  ASSERT_TRUE(recs.count("codex"));
  EXPECT_EQ(recs["codex"].gen, 71u);
  ASSERT_TRUE(recs["codex"].trim);
  EXPECT_EQ(recs["codex"].trim->cut, 4);
  EXPECT_EQ(s->mapOffset("codex", 3, 71, 9), 5);
}

// A damaged store file is ignored whole: a record read before the damage
// could be older than the one it hides.
TEST(Store, DamagedStoreFileStartsEmpty) {
  for (std::string text :
       {"", "null", "garbage", "[1,2]", "{\"claude\":{\"ino\":1,\"gen\":5}",
        "{\"claude\":{\"ino\":1,\"gen\":5},\"codex\":{\"gen\":\"x\"}}", "{\"claude\":{\"ino\":1,\"gen\":-5}}",
        "{\"claude\":{\"ino\":1,\"gen\":2.5}}", "{\"claude\":{\"ino\":1,\"gen\":5},\"codex\":{\"trim\":7}}"}) {
    SCOPED_TRACE(text);
    HookDir h;
    ::mkdir((h.dir + "/dudave").c_str(), 0700);
    writeFile(h.storeFile(), text);
    auto s = Store::newStore(h.dir + "/dudave");
    EXPECT_TRUE(s->records().empty());
    // ... and a working one is written at the next change.
    uint64_t g = s->genOf("claude", 1);
    EXPECT_NE(g, 5u);
    EXPECT_EQ(readFile(h.storeFile()), "{\"claude\":{\"ino\":1,\"gen\":" + std::to_string(g) + "}}");
  }
}

TEST(Store, FailedSaveIsKeptForTheNextChange) {
  HookDir h;
  const uint64_t g1 = h.store->genOf("claude", 1);
  // No file may grow past a byte (even root's), so the new file cannot be
  // written: the change lives in memory, the old file stays whole.
  struct rlimit was;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  auto oldXfsz = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = {1, was.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  const uint64_t g2 = h.store->genOf("codex", 2);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &was), 0);
  ::signal(SIGXFSZ, oldXfsz);
  EXPECT_EQ(readFile(h.storeFile()), "{\"claude\":{\"ino\":1,\"gen\":" + std::to_string(g1) + "}}");
  EXPECT_EQ(h.store->genOf("codex", 2), g2);
  // Nothing of the failed save is left beside the store file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(h.dir + "/dudave"), {}), 1);
  const uint64_t g3 = h.store->genOf("antigravity", 3);
  EXPECT_EQ(readFile(h.storeFile()), "{\"antigravity\":{\"ino\":3,\"gen\":" + std::to_string(g3) +
                                         "},\"claude\":{\"ino\":1,\"gen\":" + std::to_string(g1) +
                                         "},\"codex\":{\"ino\":2,\"gen\":" + std::to_string(g2) + "}}");
}

TEST(Store, InMemoryStoreNeverWrites) {
  testutil::TempDir cwd;
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(cwd.path().c_str()), 0);
  auto s = Store::newStore("");
  EXPECT_NE(s->genOf("claude", 1), 0u);
  EXPECT_FALSE(exists(cwd.path() + "/hook-gens.json"));
  EXPECT_FALSE(exists(cwd.path() + "/hook-gens.json.tmp"));
  ASSERT_EQ(::chdir(old), 0);
}

// Past the largest generation a source starts again from the clock, never
// at 0 ("no file"); a subscriber holding the old number gets the file from
// its start rather than from its end.
TEST(Store, GenerationsStartAgainAfterTheLargest) {
  HookDir h;
  const std::string path = h.file("codex");
  writeFile(path, "a\nb\n");
  ::mkdir((h.dir + "/dudave").c_str(), 0700);
  writeFile(h.storeFile(), "{\"codex\":{\"ino\":1,\"gen\":18446744073709551615}}");
  auto store = Store::newStore(h.dir + "/dudave");
  store->nowMs = fakeClock;
  fakeNow = 1000;
  const uint64_t g = store->genOf("codex", inodeOf(path));
  EXPECT_EQ(g, 1000u);
  auto t = Tailer::create(h.dir, store, {{"codex", 2}}, {{"codex", UINT64_MAX}});
  auto lines = t->pollSource("codex");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "a");
  EXPECT_TRUE(lines[0].replay);
  EXPECT_EQ(lines[0].gen, g);
}
