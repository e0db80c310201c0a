// Generation numbers of the agents' hook files and the store that keeps them
// across restarts and upgrades.
//
// A byte offset alone does not say where a reader stands in a file that can
// be replaced or trimmed, so each incarnation of a source's file gets a
// generation: 0 for no file, otherwise a time in milliseconds since the Unix
// epoch, strictly increasing per source whatever the clock does. A reader
// remembers (generation, offset); the store remembers, per source, the
// current generation and the one trim that made it, which is what lets a
// position in the trimmed generation be carried over (mapOffset).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/mutex.h"
#include "hooks/cursor.h"

namespace dudave::hooks {

struct Source {
  std::string_view name;
  std::string_view file;  // directly in the hook directory
};

inline constexpr Source Sources[] = {
    {"claude", "agent-sessions.jsonl"},
    {"codex", "codex-events.jsonl"},
    {"antigravity", "antigravity-events.jsonl"},
};

inline constexpr std::string_view StoreFile = "hook-gens.json";
// A store file holds a record per source, well under a KiB; a longer one is
// damaged (or not ours) and read as no file at all.
inline constexpr size_t MaxStoreBytes = 64 << 10;

// One trim: the new file is the old file's bytes from Cut to Size.
struct TrimRec {
  uint64_t from = 0;  // the generation trimmed
  uint64_t to = 0;    // the generation made
  int64_t size = 0;   // bytes of the old file taken into account, from 0
  int64_t cut = 0;    // bytes dropped from its front
};

struct GenRec {
  uint64_t ino = 0;
  uint64_t gen = 0;
  std::optional<TrimRec> trim;  // the trim that made Gen, if one did
};

class Store {
 public:
  // Limit 512 KiB, Keep 200 lines or KeepBytes 256 KiB, Grace 2 s, Settle
  // 10 s. With a directory, the store file is
  // `dir`/hook-gens.json and is loaded at once; an empty `dir` gives a store
  // that never touches a file.
  static std::shared_ptr<Store> newStore(const std::string& dir);

  ~Store();

  int64_t limit = 524288;  // a file longer than this is trimmed
  int keep = 200;          // lines a trim keeps at most
  // Bytes a trim keeps at most (whole lines), below Limit: so that a trim
  // always cuts, and a file of a few huge lines does not stay huge and
  // get scanned again at every poll.
  int64_t keepBytes = 262144;
  std::chrono::milliseconds grace{2000};  // late lines are moved this long
  // How long the lines of a feed must have been out on the subscriber's
  // link before a trim may cut them (see Outlet::sent): a link that drops
  // with events in flight resubscribes from the last one it got.
  std::chrono::milliseconds settle{10000};

  // The wall clock in milliseconds since the epoch; replaceable so that a
  // clock going back can be shown.
  uint64_t (*nowMs)() = wallMs;
  static uint64_t wallMs();
  // The clock of the grace, the settling and the tailers' waits; a test's
  // ManualClock moves it instead of waiting. Set before the store is used.
  std::shared_ptr<const Clock> clock = Clock::realShared();
  Clock::TimePoint monoNow() const { return clock->now(); }

  // The generation of `src`'s file with inode `ino`: 0 for inode 0, the
  // known one for a known inode, else a new one (saved at once).
  uint64_t genOf(std::string_view src, uint64_t ino) EXCLUDES(mu);
  // Makes a new generation for `src`, greater than any it had, records it
  // with `trim` (whose To it sets) and saves. After the
  // largest number a source starts again from the clock: a generation of 0
  // would say the file is not there.
  uint64_t bumpLocked(std::string_view src, uint64_t ino, std::optional<TrimRec> trim) REQUIRES(mu);

  // Fills the records from the store file. A file that cannot be read leaves
  // them as they are; one that does not decode whole gives none at all.
  void load() REQUIRES(mu);
  // Writes the records beside the store file and renames it into place.
  // Reports nothing: a failed save leaves the old file, and the records reach
  // it with the next change.
  void saveLocked() REQUIRES(mu);

  // The position in generation `to` of offset `off` in generation `from`,
  // when `to` was made by trimming `from`; nothing otherwise.
  std::optional<int64_t> mapOffset(std::string_view src, uint64_t from, uint64_t to, int64_t off) EXCLUDES(mu);
  int64_t rebase(std::string_view src, uint64_t from, uint64_t to, int64_t off, int64_t fallback);

  // Replaces `path`, read to its end through `fd` up to cur.off, with its
  // last lines (Keep, KeepBytes) under a new generation, moves `cur` there
  // and starts the drain of late lines (trim.cpp). A link is not replaced:
  // the file it names is trimmed when it lies in the same directory, and
  // only a file of ours is. Any failure or refusal leaves everything as it
  // was; true when the trim was made.
  bool trim(std::string_view src, const std::string& path, int fd, Cursor& cur) EXCLUDES(mu, drainMu_);

  // The drain of `src`'s last trim, while one is under way (trim.cpp).
  bool draining(std::string_view src) EXCLUDES(drainMu_);
  // Moves the complete late lines of `src`'s drain and ends it after the
  // grace. Whichever reader of the source polls runs it.
  void stepDrain(std::string_view src) EXCLUDES(drainMu_);
  // A last move of every drain, and their end: before the daemon goes.
  void endDrains() EXCLUDES(drainMu_);

  // A copy of the records, for callers that look without changing.
  std::map<std::string, GenRec, std::less<>> records() EXCLUDES(mu);
  const std::string& path() const { return path_; }

  // Held through a whole trim. Taken after the daemon's tailMu and never
  // together with its mu.
  Mutex mu;

 private:
  explicit Store(std::string path) : path_(std::move(path)) {}

  std::string path_;
  std::map<std::string, GenRec, std::less<>> recs_ GUARDED_BY(mu);
  // Taken after mu (a trim starts a drain), alone by drain steps, so that a
  // step's file I/O does not hold up genOf.
  Mutex drainMu_ ACQUIRED_AFTER(mu);
  std::map<std::string, Drain, std::less<>> drains_ GUARDED_BY(drainMu_);
};

// The store file's text for `recs`: sorted source names, record fields in
// their order, compact, no trailing newline.
std::string encodeRecs(const std::map<std::string, GenRec, std::less<>>& recs);

}  // namespace dudave::hooks
