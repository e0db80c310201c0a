// A reader's place in one source's file, and the drain that carries late
// lines over from a file that was just trimmed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/fd.h"

namespace dudave::hooks {

// The most read of a hook file at a time. A line longer than this could not
// be sent in one frame of the socket anyway; bounding the read keeps a huge
// file, or a writer's huge blob, from costing unbounded memory.
inline constexpr int64_t MaxRead = 4 * 1024 * 1024;

// Writers that opened the old file before a trim may still append to it for
// a moment. Until `until`, every complete line that turns up at its end is
// appended to the new file in one write, where a reader meets it in the new
// generation. The store keeps it (Store::stepDrain), not the reader that
// trimmed: a subscriber that comes back within the grace finds those lines.
struct Drain {
  UniqueFd f;       // the old file, opened before the rename
  int64_t pos = 0;  // first byte of it not yet moved
  Clock::TimePoint until;
  std::string to;  // the file the trim made (not a link: what a link names)

  // Moves what is complete; true once `now` is past the grace (the file is
  // then closed).
  bool step(Clock::TimePoint now);
};

struct Cursor {
  uint64_t ino = 0;  // 0 while the source has no file
  uint64_t gen = 0;
  int64_t off = 0;  // first byte not yet delivered
  // Lines of replayGen that end at or before replayEnd were in the file when
  // the subscription began (or when a replacing file was first seen).
  uint64_t replayGen = 0;
  int64_t replayEnd = 0;
  // `off` lies inside a line too long to deliver; its bytes are passed over
  // up to its line feed.
  bool skipping = false;
  // The receiver's mark of the last line handed on (Outlet::put), 0 for
  // none, and since when the receiver has had it out on its link: a trim
  // waits until everything handed on has been out for the store's Settle,
  // so that it cuts no line a subscriber whose link drops could still ask for.
  uint64_t mark = 0;
  std::optional<Clock::TimePoint> sentSince;
  // The length at which the last trim failed or was refused: the same file
  // is not scanned again for it until it has changed.
  int64_t trimTried = -1;
};

}  // namespace dudave::hooks
