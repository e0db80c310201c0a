// Following the agents' hook files: each complete new line is
// handed on with its source, generation and the offset just past it, so a
// subscriber that remembers the last (generation, offset) per source can
// resume exactly there, across replaced, truncated and trimmed files.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/event.h"
#include "hooks/cursor.h"
#include "hooks/store.h"

namespace dudave::hooks {

struct Line {
  std::string source;
  uint64_t gen = 0;
  int64_t offset = 0;   // just past the line's line feed, in generation Gen
  std::string text;     // without line feed and trailing carriage returns; never empty
  bool replay = false;  // already in the file when the subscription began
};

// Where the lines of a running feed go, and how that receiver paces the
// reading: a link is never handed more than it can carry, and no trim cuts
// a line before the receiver has had it out for the store's Settle.
class Outlet {
 public:
  virtual ~Outlet() = default;
  // Hands on one line. Returns a mark for sent(), or 0 when there is
  // nothing to wait for.
  virtual uint64_t put(const Line& l) = 0;
  // False while the receiver holds as much as it should: reading stops
  // after the line just put, until room comes back.
  virtual bool room() { return true; }
  // Waits until room() may be true again, `stop` fires or `most` passes.
  virtual void waitRoom(const Event& stop, std::chrono::milliseconds most) {
    (void)stop;
    (void)most;
  }
  // True once everything up to `mark` has gone out on the receiver's link.
  virtual bool sent(uint64_t mark) {
    (void)mark;
    return true;
  }
};

class Tailer {
 public:
  // A cursor per source. A source without an offset (or with a negative one)
  // starts at its file's current end; an offset with no generation, 0 or the
  // current one is used as it is; one of the generation the last trim
  // replaced is mapped into the current one; one larger than the current
  // one (the source's numbers started again) from the file's start; any
  // other starts at the end. What lies between the start and the current
  // end is delivered as replay.
  static std::unique_ptr<Tailer> create(std::string dir, std::shared_ptr<Store> store,
                                        const std::map<std::string, int64_t>& offsets,
                                        const std::map<std::string, uint64_t>& gens);

  // Polls at once and then whenever a hook file changes, until `stop` fires,
  // calling `fn` with each line in order on the calling thread. Changes that
  // follow a poll closely wait for the next one, a tenth of `interval` (at
  // most 50 ms) after it. Where changes cannot be watched it polls every
  // `interval`; where they can, on a filesystem that other hosts write to,
  // every twenty, for what a watch misses; on this host's own, only when
  // told. A
  // read cut at its bound is followed by the next poll at once; while `out`
  // has no room, nothing is read.
  void run(const Event& stop, std::chrono::milliseconds interval, Outlet& out);
  void run(const Event& stop, std::chrono::milliseconds interval, const std::function<void(const Line&)>& fn);

  // What one poll of the sources did.
  struct Polled {
    bool more = false;    // a read was cut at its bound: more may be waiting
    bool paused = false;  // the outlet had no room: reading stopped there
    // When a source needs looking at again though nothing changes: a trim
    // waiting for its lines to settle, a drain under way.
    std::optional<Clock::TimePoint> recheck;
  };
  // One poll of every source into `out`, each source's lines in file order,
  // starting after the source where the last one was paused. One open, one
  // examination and at most one bounded read per file.
  Polled pollAll(Outlet& out);
  Polled pollSource(std::string_view src, Outlet& out);
  // The same, collecting the lines.
  std::vector<Line> pollAll();
  std::vector<Line> pollSource(std::string_view src);

  std::string path(std::string_view src) const;
  const Cursor& cursorOf(std::string_view src) const { return cur_.find(src)->second; }

 private:
  Tailer(std::string dir, std::shared_ptr<Store> store) : dir_(std::move(dir)), store_(std::move(store)) {}
  void switchGen(Cursor& c, std::string_view src, uint64_t gen, int64_t size);
  // Whether a trim may cut what `out` was handed of this source; otherwise
  // when to look again.
  bool settled(Cursor& c, Outlet& out, Polled& p);

  std::string dir_;
  std::shared_ptr<Store> store_;
  std::map<std::string, Cursor, std::less<>> cur_;
  size_t next_ = 0;  // the source the next Poll starts with
};

struct FileStat {
  uint64_t ino = 0;
  int64_t size = 0;
};
// The inode and length of a file; zeros when it cannot be examined.
FileStat statFile(const std::string& path);

}  // namespace dudave::hooks
