// A reader's place in one source's file, and the drain that carries late
// lines over from a file the reader has just trimmed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "sys/fd.h"

namespace dudave::hooks {

// The most read of a hook file at a time. A line longer than this could not
// be sent in one frame of the socket anyway; bounding the read keeps a huge
// file, or a writer's huge blob, from costing unbounded memory.
inline constexpr int64_t MaxRead = 4 * 1024 * 1024;

// Writers that opened the old file before a trim may still append to it for
// a moment. Until `until`, every complete line that turns up at its end is
// appended to the new file in one write, where the reader meets it in the
// new generation.
struct drain {
  sys::UniqueFd f;  // the old file, opened before the rename
  int64_t pos = 0;  // first byte of it not yet moved
  std::chrono::steady_clock::time_point until;

  // Moves what is complete; true once the grace is over (the file is then
  // closed).
  bool step(const std::string& path);
};

struct cursor {
  uint64_t ino = 0;  // 0 while the source has no file
  uint64_t gen = 0;
  int64_t off = 0;  // first byte not yet delivered
  std::optional<drain> old;
  // Lines of replayGen that end at or before replayEnd were in the file when
  // the subscription began (or when a replacing file was first seen).
  uint64_t replayGen = 0;
  int64_t replayEnd = 0;
  // `off` lies inside a line too long to deliver; its bytes are passed over
  // up to its line feed.
  bool skipping = false;
};

}  // namespace dudave::hooks
